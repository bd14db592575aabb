#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "version") == 0) {
    std::puts("1.0.1~dev-52");
    return 0;
  }
  std::puts("использование: tarnvelled <команда> [аргументы...]");
  return argc > 1 && std::strcmp(argv[1], "help") == 0 ? 0 : 1;
}
