// What the field puts on the X11 primary selection: a range of its text,
// read only when another program asks for it. A selection of the whole log
// thus costs nothing until it is pasted, and a paste larger than the copy
// limit gets nothing rather than the process running out of memory.
#pragma once

#include <text/LineStore.h>

#include <QMimeData>
#include <QPointer>

#include <cstdint>

namespace logfield {

class Edit;

class SelectionData final : public QMimeData {
 public:
  // The field reads this range into it before its next edit.
  SelectionData(Edit* field, Pos from, Pos to);

  QStringList formats() const override;
  bool hasFormat(const QString& mimeType) const override;

  // Reads the range now, before the field changes it; a range over the copy
  // limit becomes empty.
  void keep();
  // The field is gone, or this data is about to be replaced: it gives
  // nothing from now on.
  void drop();

 protected:
  QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

 private:
  QPointer<Edit> field_;
  Pos from_;
  Pos to_;
  bool kept_ = false;
  QString text_;
};

}  // namespace logfield
