// Docking of child controls: left-aligned controls keep their width and take
// the full height; the client-aligned one takes whatever is left, possibly
// nothing. Unlike a layout, nothing here imposes a minimum size on the parent.
#pragma once

class QWidget;

enum class TAlign { alNone, alLeft, alClient };

void SetAlign(QWidget* control, TAlign align);

// Places the aligned children of parent inside its contents rectangle, in
// the order they were created.
void AlignControls(QWidget* parent);
