#include "harness.h"

#include <cstdlib>

bool CheckIMEI(const char *imei) {
  // Each character is converted on its own: the second byte ends the
  // one-character string, so atoi yields 0..9 for a digit and 0 for
  // anything else.
  char character[2] = {'\0', '\0'};
  int total = 0;
  bool ended = false;
  for (int position = 0; position <= 15; ++position) {
    // A string shorter than 15 characters is not read past its zero byte:
    // the positions after it count as 0.
    if (!ended) {
      character[0] = imei[position];
      ended = character[0] == '\0';
    }
    int value = std::atoi(character);
    if (position < 15 && position % 2 == 1) {
      value *= 2;
      if (value > 9) {
        value -= 9;
      }
    }
    total += value;
  }
  return total % 10 == 0;
}
