#include "entry.h"

int main(int argc, char** argv) { return tarnvelle::daemon::Main(argc, argv); }
