#include "run.h"

int main(int argc, char** argv) { return velofold::cli::Run(argc, argv); }
