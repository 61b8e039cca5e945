// Launches `sleep 600` with Subprocess (ended with its parent) from a thread that ends at once,
// prints the sleeper's process id on a line and waits to be killed.
#include <cstdio>
#include <thread>

#include <unistd.h>

#include "Support/Subprocess.hpp"

int main() {
    std::shared_ptr<nz::Subprocess> sleeper;
    std::thread([&] {
        nz::Subprocess::Options options;
        options.executablePath = "/bin/sleep";
        options.arguments = {"600"};
        options.endWithParent = true;
        sleeper = nz::Subprocess::launch(options, nullptr);
    }).join();
    std::printf("%d\n", static_cast<int>(sleeper->processIdentifier()));
    std::fflush(stdout);
    for (;;) ::pause();
}
