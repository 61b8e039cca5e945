/*
 * Drives the thread's default GLib main context with two timeout sources. A one-shot timer sets a
 * flag when the deadline passes. A 2 ms poll keeps the blocking iteration waking up, so conditions
 * changed on other threads are seen.
 */
#include "MainLoop.hpp"

#include <glib.h>

namespace nz::test {

bool runMainLoopUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    GMainContext* context = g_main_context_ref_thread_default();
    bool timedOut = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
            *static_cast<bool*>(data) = true;
            // Removing itself makes the timer fire once; it stays referenced, so the destroy and
            // unref below are still valid.
            return G_SOURCE_REMOVE;
        },
        &timedOut, nullptr);
    g_source_attach(timer, context);
    // Conditions may turn true on another thread, which does not wake the context by itself.
    GSource* poll = g_timeout_source_new(2);
    g_source_set_callback(
        poll, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(poll, context);
    while (!condition() && !timedOut) g_main_context_iteration(context, TRUE);
    g_source_destroy(poll);
    g_source_unref(poll);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_main_context_unref(context);
    // The condition is checked once more, so one that turns true just as the deadline passes still
    // counts as success.
    return condition();
}

void runMainLoopFor(std::chrono::milliseconds duration) {
    // A condition that never holds keeps the loop running until the timer fires.
    runMainLoopUntil([] { return false; }, duration);
}

}  // namespace nz::test
