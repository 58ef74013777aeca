#include "SelectionData.h"

#include <logfield/Edit.h>
#include <text/LineStore.h>

namespace logfield {
namespace {

const QString kPlain = QStringLiteral("text/plain");

}  // namespace

SelectionData::SelectionData(Edit* memo, Pos from, Pos to) : memo_(memo), from_(from), to_(to) {
  // The memo keeps the range valid: it has this read before it edits.
  memo->HoldPrimary(this);
}

QStringList SelectionData::formats() const {
  return {kPlain};
}

bool SelectionData::hasFormat(const QString& mimeType) const {
  return mimeType == kPlain;
}

void SelectionData::Keep() {
  if (kept_) return;
  kept_ = true;
  if (memo_) text_ = memo_->TextForClipboard(from_, to_);
  memo_ = nullptr;
}

void SelectionData::Drop() {
  kept_ = true;
  text_.clear();
  memo_ = nullptr;
}

QVariant SelectionData::retrieveData(const QString& mimeType, QMetaType) const {
  if (mimeType != kPlain) return {};
  if (!kept_ && memo_) return memo_->TextForClipboard(from_, to_);
  return text_;
}

}  // namespace logfield
