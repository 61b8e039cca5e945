#include "UI/URIOpener.hpp"

#include <giomm/appinfo.h>
#include <glibmm/error.h>

namespace nz {

URIOpener systemURIOpener() {
    return [](const URL& url) {
        try {
            Gio::AppInfo::launch_default_for_uri(url.absoluteString());
        } catch (const Glib::Error&) {
            // No handler, or it failed to start: nothing to fall back to.
        }
    };
}

}  // namespace nz
