/*
 * Entry point: hands the arguments to run_main and returns its exit status.
 */
#include "client/startup.hpp"

int main(int argc, char** argv) { return qvx::client::run_main(argc, argv); }
