#include "NuvraZiroApp.hpp"
#include "NuvraZiroEntry.hpp"

int main(int argc, char** argv) {
    return nz::NuvraZiroEntry::main(argc, argv, [](int count, char** values) { nz::NuvraZiroApp::run(count, values); });
}
