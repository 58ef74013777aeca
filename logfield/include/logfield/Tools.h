// Find, go to line and save, hung off a log field from outside: their keys
// are the field's actions (Ctrl+F, F3, Shift+F3, Ctrl+G, Ctrl+S) and their
// entries a section of its context menu. The find bar is made with them,
// hidden, and its search threads wait until a search.
#pragma once

namespace logfield {

class Edit;

void AddTools(Edit& edit);

}  // namespace logfield
