/* qz_example: a complete Quzar client, as an application writes one.
 *
 *   qz_example [path/to/QZ2kkv1u.so]
 *
 * Loads the library by path, registers an eventfd, opens the first box,
 * shows the interface and the device information, sends one CAN frame
 * (OBD-II: engine speed, to the functional address 0x7DF) and shows the
 * control unit's answer, then closes. Exit status 0 when every step worked.
 */
#include <dlfcn.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "quzar.h"

static QZSETEVENT_FN qzSetEvent;
static QZWROBJECT_FN qzWrite;
static QZRDOBJECT_FN qzRead;
static int eventFd = -1;

/* Waits for the library's signal, then reads until nothing is pending; the
 * first object of the wanted group and object ends the wait. 1 when found. */
static int awaitObject(uint8_t group, uint8_t oid, uint8_t out[QZ_READ_BUFFER_SIZE], int timeoutMs) {
  for (int waited = 0; waited <= timeoutMs; waited += 100) {
    uint16_t r;
    while ((r = qzRead(out)) == QZ_OK) {
      if (out[1] == group && out[2] == oid) return 1;
    }
    if (r != QZERR_RD_NO_OBJ_AVAILABLE) {
      fprintf(stderr, "QZRDOBJECT: result %u\n", r);
      return 0;
    }
    struct pollfd p = {eventFd, POLLIN, 0};
    if (poll(&p, 1, 100) == 1) {
      uint64_t count;
      if (read(eventFd, &count, sizeof count) != sizeof count) return 0;
    }
  }
  return 0;
}

static int fail(const char* step) {
  fprintf(stderr, "qz_example: %s failed\n", step);
  return 1;
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "QZ2kkv1u.so";
  void* lib = dlopen(path, RTLD_NOW);
  if (lib == NULL) {
    fprintf(stderr, "qz_example: %s\n", dlerror());
    return 1;
  }
  qzSetEvent = (QZSETEVENT_FN)dlsym(lib, "QZSETEVENT");
  qzWrite = (QZWROBJECT_FN)dlsym(lib, "QZWROBJECT");
  qzRead = (QZRDOBJECT_FN)dlsym(lib, "QZRDOBJECT");
  if (!qzSetEvent || !qzWrite || !qzRead) return fail("dlsym");

  eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (eventFd < 0 || qzSetEvent(eventFd) != QZ_OK) return fail("QZSETEVENT");

  /* Open the first box (port 0; the serial library: COMn, n from the second
     argument) with the standard firmware. */
  const int port = argc > 2 ? atoi(argv[2]) : 0;
  uint8_t open[QZ_DRIVER_OPEN_REQ_LEN] = {QZ_DRIVER_OPEN_REQ_LEN, QZ_GID_Driver, QZ_OID_DriverOpenReq,
                                          (uint8_t)port};
  memcpy(open + 4, "CL21", 4);
  uint8_t obj[QZ_READ_BUFFER_SIZE];
  if (qzWrite(open) != QZ_OK || !awaitObject(QZ_GID_Driver, QZ_OID_DriverOpenConf, obj, 5000))
    return fail("open");
  if (obj[3] != 0) {
    fprintf(stderr, "qz_example: open: %.80s\n", (const char*)obj + 3);
    return 1;
  }

  const uint8_t info[] = {3, QZ_GID_Driver, QZ_OID_DriverGetInterfaceInfoReq};
  if (qzWrite(info) != QZ_OK || !awaitObject(QZ_GID_Driver, QZ_OID_DriverGetInterfaceInfoConf, obj, 2000))
    return fail("interface information");
  printf("interface: board %.8s, %.8s, \"%.40s\", port %u\n", (const char*)obj + 9, (const char*)obj + 18,
         (const char*)obj + 27, obj[8]);

  const uint8_t device[] = {3, QZ_GID_Glob, QZ_OID_GlobDeviceInfoReq};
  if (qzWrite(device) != QZ_OK || !awaitObject(QZ_GID_Glob, QZ_OID_GlobDeviceInfoConf, obj, 2000))
    return fail("device information");
  printf("device:    firmware %.8s, %.8s, version %.5s, \"%.*s\"\n", (const char*)obj + 3, (const char*)obj + 12,
         (const char*)obj + 21, obj[0] > 27 ? obj[0] - 27 : 0, (const char*)obj + 27);

  const uint8_t busOn[] = {4, QZ_GID_CanL2, QZ_OID_CanL2BusOnReq, 0};
  if (qzWrite(busOn) != QZ_OK || !awaitObject(QZ_GID_CanL2, QZ_OID_CanL2BusOnReq + 1, obj, 2000))
    return fail("CAN bus on");
  /* 11-bit identifier 0x7DF: descriptor [6] = id >> 3, [7] = (id & 7) << 5. */
  uint8_t tx[18] = {18, QZ_GID_CanL2, QZ_OID_CanL2TxObjectReq, 0, 0, 8, 0x7DF >> 3, (0x7DF & 7) << 5,
                    0, 0, 0x02, 0x01, 0x0C, 0x55, 0x55, 0x55, 0x55, 0x55};
  if (qzWrite(tx) != QZ_OK) return fail("CAN frame");
  printf("sent:      7DF  02 01 0C 55 55 55 55 55\n");
  if (!awaitObject(QZ_GID_CanL2, QZ_OID_CanL2RxObjectInd, obj, 2000)) return fail("answer");
  const unsigned id = (unsigned)(obj[6] << 3 | obj[7] >> 5);
  printf("received:  %03X ", id);
  for (int i = 0; i < (obj[5] & 0x0F) && i < 8; ++i) printf(" %02X", obj[10 + i]);
  if (obj[11] == 0x41 && obj[12] == 0x0C) printf("   (engine speed %u rpm)", (unsigned)((obj[13] << 8 | obj[14]) / 4));
  printf("\n");

  const uint8_t closeReq[] = {3, QZ_GID_Driver, QZ_OID_DriverCloseReq};
  qzWrite(closeReq);
  qzSetEvent(-1);
  close(eventFd);
  dlclose(lib);
  return 0;
}
