/*
 * Entry point that hands the command line to the application's run.
 */
#include "NuvraZiroApp.hpp"

int main(int argc, char** argv) { return nz::NuvraZiroApp::run(argc, argv); }
