#include "NuvraZiroEntry.hpp"

int main(int argc, char** argv) {
    return nz::NuvraZiroEntry::main(argc, argv, [](int, char**) {
        // The integrator connects the desktop application here: nz::NuvraZiroApp::run(argc, argv).
    });
}
