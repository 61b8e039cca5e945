#pragma once

#include <functional>
#include <string>

namespace nz::test {

// Runs body in a forked child process and returns the text it answers. The child is ended after
// timeLimitSeconds, so a body that blocks answers "ended by signal 14" instead of holding the
// test; a child that dies answers "ended by signal N". For work that must not touch this
// process: other user ids, resource limits, namespaces, or a call that may never return.
std::string answerFromChild(const std::function<std::string()>& body, unsigned timeLimitSeconds = 30);

}  // namespace nz::test
