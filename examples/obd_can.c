/* obd_can: a small J2534 application. It loads the PassThru library by path,
 * opens the box that the registry describes, prints the versions, connects
 * CAN at 500 kbit/s with a pass filter for the OBD-II answer identifiers
 * (7E8-7EF), asks every engine control unit which PIDs it supports and for
 * the engine speed (SAE J1979 service 01, single CAN frames on 7DF) and prints
 * the answers.
 *
 *   usage: obd_can [path/to/passthru32.so]     (default: passthru32.so)
 *
 * Build outside the tree:  cc -I<source>/j2534/include obd_can.c -o obd_can -ldl
 * Exit status: 0 when at least one unit answered, 1 otherwise. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "j2534.h"

/* The exports used here, as pointer types. (The names of j2534.h stay the
 * library's prototypes: this program never links the library, it loads it.) */
typedef J2534_RESULT (*OpenFn)(const void*, uint32_t*);
typedef J2534_RESULT (*CloseFn)(uint32_t);
typedef J2534_RESULT (*ConnectFn)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t*);
typedef J2534_RESULT (*DisconnectFn)(uint32_t);
typedef J2534_RESULT (*ReadMsgsFn)(uint32_t, PASSTHRU_MSG*, uint32_t*, uint32_t);
typedef J2534_RESULT (*WriteMsgsFn)(uint32_t, PASSTHRU_MSG*, uint32_t*, uint32_t);
typedef J2534_RESULT (*StartMsgFilterFn)(uint32_t, uint32_t, PASSTHRU_MSG*, PASSTHRU_MSG*,
                                         PASSTHRU_MSG*, uint32_t*);
typedef J2534_RESULT (*ReadVersionFn)(uint32_t, char*, char*, char*);
typedef J2534_RESULT (*GetLastErrorFn)(char*);

struct PassThru {
  OpenFn open;
  CloseFn close;
  ConnectFn connect;
  DisconnectFn disconnect;
  ReadMsgsFn readMsgs;
  WriteMsgsFn writeMsgs;
  StartMsgFilterFn startMsgFilter;
  ReadVersionFn readVersion;
  GetLastErrorFn getLastError;
};

/* dlsym with a message when the export is missing; *ok becomes 0 then. */
static void* need(void* lib, const char* name, int* ok) {
  void* symbol = dlsym(lib, name);
  if (symbol == NULL) {
    fprintf(stderr, "obd_can: the library lacks %s\n", name);
    *ok = 0;
  }
  return symbol;
}

/* Resolves every export; 0 when one is missing. (The casts from void* make
 * this compile as C++ as well.) */
static int resolve(void* lib, struct PassThru* pt) {
  int ok = 1;
  pt->open = (OpenFn)need(lib, "PassThruOpen", &ok);
  pt->close = (CloseFn)need(lib, "PassThruClose", &ok);
  pt->connect = (ConnectFn)need(lib, "PassThruConnect", &ok);
  pt->disconnect = (DisconnectFn)need(lib, "PassThruDisconnect", &ok);
  pt->readMsgs = (ReadMsgsFn)need(lib, "PassThruReadMsgs", &ok);
  pt->writeMsgs = (WriteMsgsFn)need(lib, "PassThruWriteMsgs", &ok);
  pt->startMsgFilter = (StartMsgFilterFn)need(lib, "PassThruStartMsgFilter", &ok);
  pt->readVersion = (ReadVersionFn)need(lib, "PassThruReadVersion", &ok);
  pt->getLastError = (GetLastErrorFn)need(lib, "PassThruGetLastError", &ok);
  return ok;
}

/* Prints "what failed: code text" with the library's last-error text. */
static void report(const struct PassThru* pt, const char* what, J2534_RESULT result) {
  char text[80] = "";
  pt->getLastError(text);
  fprintf(stderr, "obd_can: %s failed: 0x%02X %s\n", what, (unsigned)result, text);
}

/* A CAN frame: 4 identifier bytes, then up to 8 data bytes. */
static void canFrame(PASSTHRU_MSG* msg, uint32_t id, const uint8_t* data, uint32_t size) {
  memset(msg, 0, sizeof *msg);
  msg->ProtocolID = CAN;
  msg->Data[0] = (uint8_t)(id >> 24);
  msg->Data[1] = (uint8_t)(id >> 16);
  msg->Data[2] = (uint8_t)(id >> 8);
  msg->Data[3] = (uint8_t)id;
  memcpy(msg->Data + 4, data, size);
  msg->DataSize = 4 + size;
}

/* Sends a service 01 request for `pid` to all units (7DF, ISO 15765-2 single
 * frame padded to 8 bytes) and prints every answer that comes within 500 ms.
 * Returns the number of answers, or -1 when a call failed. */
static int ask(const struct PassThru* pt, uint32_t channel, uint8_t pid) {
  const uint8_t request[8] = {0x02, 0x01, pid, 0x00, 0x00, 0x00, 0x00, 0x00};
  PASSTHRU_MSG msg;
  uint32_t count = 1;
  int answers = 0;
  int round;
  J2534_RESULT result;

  canFrame(&msg, 0x7DF, request, sizeof request);
  result = pt->writeMsgs(channel, &msg, &count, 500);
  if (result != STATUS_NOERROR) {
    report(pt, "PassThruWriteMsgs", result);
    return -1;
  }
  printf("request 7DF: 01 %02X\n", pid);
  /* Units answer within 50 ms (P2); ten reads of up to 50 ms each. */
  for (round = 0; round < 10; ++round) {
    uint32_t i;
    count = 1;
    result = pt->readMsgs(channel, &msg, &count, 50);
    if (result != STATUS_NOERROR && result != ERR_BUFFER_EMPTY && result != ERR_TIMEOUT) {
      report(pt, "PassThruReadMsgs", result);
      return -1;
    }
    if (count == 0 || (msg.RxStatus & TX_MSG_TYPE) != 0 || msg.DataSize < 4) continue;
    printf("  answer %03X:", (unsigned)(msg.Data[2] << 8 | msg.Data[3]));
    for (i = 4; i < msg.DataSize; ++i) printf(" %02X", msg.Data[i]);
    /* A positive answer to 01 0C: single frame 04 41 0C A B, rpm = (A*256+B)/4 */
    if (pid == 0x0C && msg.DataSize >= 9 && msg.Data[5] == 0x41 && msg.Data[6] == 0x0C) {
      printf("  (engine speed %u rpm)", (unsigned)(msg.Data[7] << 8 | msg.Data[8]) / 4);
    }
    printf("\n");
    ++answers;
  }
  return answers;
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "passthru32.so";
  struct PassThru pt;
  void* lib;
  uint32_t device = 0, channel = 0, filter = 0;
  char firmware[80] = "", dll[80] = "", api[80] = "";
  PASSTHRU_MSG mask, pattern;
  const uint8_t none[1] = {0};
  J2534_RESULT result;
  int supported, speed;

  lib = dlopen(path, RTLD_NOW);
  if (lib == NULL) {
    fprintf(stderr, "obd_can: cannot load %s: %s\n", path, dlerror());
    return 1;
  }
  if (!resolve(lib, &pt)) return 1;

  /* NULL: the device the registry describes (QUARVO_REGISTRY_DIR). */
  result = pt.open(NULL, &device);
  if (result != STATUS_NOERROR) {
    report(&pt, "PassThruOpen", result);
    return 1;
  }
  result = pt.readVersion(device, firmware, dll, api);
  if (result == STATUS_NOERROR) {
    printf("firmware %s, library %s, API %s\n", firmware, dll, api);
  } else {
    report(&pt, "PassThruReadVersion", result);
  }

  result = pt.connect(device, CAN, 0, 500000, &channel);
  if (result != STATUS_NOERROR) {
    report(&pt, "PassThruConnect", result);
    pt.close(device);
    return 1;
  }
  /* Without a filter a CAN channel receives nothing: pass 7E8-7EF. */
  canFrame(&mask, 0x7F8, none, 0);
  canFrame(&pattern, 0x7E8, none, 0);
  result = pt.startMsgFilter(channel, PASS_FILTER, &mask, &pattern, NULL, &filter);
  if (result != STATUS_NOERROR) {
    report(&pt, "PassThruStartMsgFilter", result);
    pt.disconnect(channel);
    pt.close(device);
    return 1;
  }

  supported = ask(&pt, channel, 0x00); /* PIDs 01-20 supported */
  speed = supported > 0 ? ask(&pt, channel, 0x0C) : 0;

  pt.disconnect(channel);
  /* The box settles for 3 s after its reset at close (QUARVO_PAUSE_SCALE). */
  result = pt.close(device);
  if (result != STATUS_NOERROR) report(&pt, "PassThruClose", result);
  dlclose(lib);
  if (supported <= 0 || speed < 0) {
    fprintf(stderr, "obd_can: no unit answered\n");
    return 1;
  }
  return 0;
}
