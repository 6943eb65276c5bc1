// Program entry: hands the process over to the launcher's run routine.
#include <cstdio>

int main(int, char**) {
  std::puts("orvane 0.1.9");
  return 0;
}
