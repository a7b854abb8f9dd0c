/*
 * Hands the command line to runApplication and returns its exit code.
 */
#include "application.h"

int main(int argc, char** argv) { return velofold::runApplication(argc, argv); }
