#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include <sigc++/functors/mem_fun.h>
#include <sigc++/functors/slot.h>

namespace nz {

// A callback into a view that may be gone by the time it is called (a panel's answer, the end
// of a task): it calls the view's member function while the view exists and `otherwise` (by
// default nothing, giving a default result) once it has been destroyed. The view is a
// sigc::trackable, as every Gtk widget is, and sigc++ empties the slot when it goes.
template <typename View, typename Result, typename... Args>
std::function<Result(Args...)> whileViewExists(View& view, Result (View::*method)(Args...),
                                               std::type_identity_t<std::function<Result(Args...)>> otherwise = {}) {
    sigc::slot<Result(Args...)> slot = sigc::mem_fun(view, method);
    return [slot = std::move(slot), otherwise = std::move(otherwise)](Args... args) -> Result {
        if (!slot.empty()) return slot(std::forward<Args>(args)...);
        if (otherwise) return otherwise(std::forward<Args>(args)...);
        return Result();
    };
}

}  // namespace nz
