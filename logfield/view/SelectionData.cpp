/*
 * Offers a range of the field's text as plain text, fetched anew at each request until keep() or
 * drop() settles the answer. The constructor registers the object with the field; after keep() the
 * stored text answers, after drop() an empty one.
 */
#include "SelectionData.h"

#include <logfield/Edit.h>
#include <text/LineStore.h>

namespace logfield {
namespace {

const QString kPlain = QStringLiteral("text/plain");

}  // namespace

SelectionData::SelectionData(Edit* field, Pos from, Pos to) : field_(field), from_(from), to_(to) {
  // The field keeps the range valid: it has this read before it edits.
  field->HoldPrimary(this);
}

QStringList SelectionData::formats() const {
  return {kPlain};
}

bool SelectionData::hasFormat(const QString& mimeType) const {
  return mimeType == kPlain;
}

void SelectionData::keep() {
  // A second call, or one after drop(), leaves the text as it is.
  if (kept_) return;
  kept_ = true;
  if (field_) text_ = field_->TextForClipboard(from_, to_);
  field_ = nullptr;
}

void SelectionData::drop() {
  kept_ = true;
  text_.clear();
  field_ = nullptr;
}

QVariant SelectionData::retrieveData(const QString& mimeType, QMetaType) const {
  if (mimeType != kPlain) return {};
  if (!kept_ && field_) return field_->TextForClipboard(from_, to_);
  return text_;
}

}  // namespace logfield
