/* A tiny program to package: greets whoever is named on its command line. */
#include <stdio.h>

int main(int argc, char **argv) {
  const char *who = argc > 1 ? argv[1] : "world";
  printf("Hello, %s! (installed by pkg)\n", who);
  return 0;
}
