#include <cstdio>

// The administration tool comes with the local control interface; until then it says so.
int main() {
  std::fputs("tarnvelle: команды ещё не доступны в этой сборке\n", stderr);
  return 1;
}
