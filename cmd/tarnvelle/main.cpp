#include "app.h"

int main(int argc, char** argv) { return tarnvelle::cli::Main(argc, argv); }
