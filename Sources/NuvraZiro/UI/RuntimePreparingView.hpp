#pragma once

#include <gtkmm/box.h>

namespace nz {

// The screen shown while the runtime is being prepared.
class RuntimePreparingView : public Gtk::Box {
public:
    RuntimePreparingView();
};

}  // namespace nz
