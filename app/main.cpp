// The r8126 program.
#include "app/startup.h"

int main(int argc, char **argv) { return r8126_main(argc, argv); }
