// hit-burst URL COUNT GRACE_MS|-: starts the tracker against URL, sends COUNT events, waits
// GRACE_MS (with "-": until its standard input ends) and returns from main without freeing
// the tracker, so the process ends (exit step, stop hit and all) while the hits are still in
// flight.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <thread>

#include "analytics/GaTracker.h"
#include "analytics/UploadThread.h"
#include "platform/os/Socket.h"
#include "platform/os/Text.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    fputs("usage: hit-burst URL COUNT GRACE_MS|-\n", stderr);
    return 2;
  }
  SocketsStartup();
  SetCollectURL(Utf8ToText(argv[1]));
  GATracker()->Start(u"UA-1-1", u"80001", u"Tarvelo Downloader", u"1.0.0.1");
  const int count = atoi(argv[2]);
  for (int i = 0; i < count; ++i) GATracker()->SendEvent(u"Burst", u"Hit", IntToText(i), 0);
  if (strcmp(argv[3], "-") == 0) {
    // The caller ends the input once the hits have got as far as it wants them to be: on a
    // slow machine a fixed pause would end the process before any hit is anywhere.
    while (getchar() != EOF) {
    }
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(atoi(argv[3])));
  }
  puts("returning from main");
  fflush(stdout);
  return 0;
}
