/* quzar.h: the Quzar object interface of QZ2kkv1u.so (USB) and QZN4quo_.so
 * (RS-232).
 *
 * An application loads one of the libraries by path, resolves the three
 * functions below by name (dlsym) and exchanges objects with the box:
 *
 *   length (1 byte, 3..255, these three header bytes included)
 *   group  (1 byte)
 *   object (1 byte)
 *   payload (length - 3 bytes; numbers little-endian)
 *
 * The event is an eventfd(2) descriptor that the application creates and owns.
 * The library signals it by writing the 8-byte value 1 whenever objects may be
 * waiting; several objects may be pending per signal, so read until
 * QZERR_RD_NO_OBJ_AVAILABLE. The library keeps its own reference to the
 * eventfd (a duplicate), so it never writes to a descriptor number the
 * application has since closed or reused, and it never closes the
 * application's descriptor. The registration survives close and reopen.
 *
 * One connection per loaded library; the state is global to the process. A
 * client writes from one thread and reads from one thread (the two may
 * differ). See quzar/README.md for a complete example program.
 */
#ifndef QUARVO_QUZAR_H
#define QUARVO_QUZAR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- result codes (16-bit) -------------------------------------------- */
#define QZ_OK 0
#define QZERR_RD_NO_OBJ_AVAILABLE 1 /* read: nothing pending */
#define QZERR_WR_BUFFER_FULL 2      /* write: no room for the object or its answer */
#define QZERR_SET_EVENT 3           /* QZSETEVENT: the descriptor is not an eventfd */
#define QZERR_CHANNEL_OPEN 4        /* no connection open, or the USB box was removed */
#define QZERR_BOARDNUMBER 5         /* not produced */
#define QZERR_ILLEGALOBJECT 6       /* write: null pointer or length 0..2 */

/* ---- sizes -------------------------------------------------------------- */
#define QZ_OBJECT_MIN 3
#define QZ_OBJECT_MAX 255
#define QZ_READ_BUFFER_SIZE 256 /* QZRDOBJECT needs a buffer of at least this */

/* ---- groups -------------------------------------------------------------- */
#define QZ_GID_Driver 0x00
#define QZ_GID_DirectAccess 0x01
#define QZ_GID_Glob 0x02
#define QZ_GID_CanL2 0x03
#define QZ_GID_HwSwInfo 0x40 /* object 0: the identification answer at start-up */
#define QZ_GID_KLine 0xF0
#define QZ_GID_SYS 0xFF

/* ---- driver group (served by the library) ------------------------------ */
#define QZ_OID_GetHwSwInfo 0 /* sent by the USB library itself, never by a client */
#define QZ_OID_DriverOpenReq 2
#define QZ_OID_DriverOpenConf 3
#define QZ_OID_DriverCloseReq 4
#define QZ_OID_DriverGetInterfaceInfoReq 6
#define QZ_OID_DriverGetInterfaceInfoConf 7
#define QZ_OID_DriverGetPortHandleReq 8  /* serial library only */
#define QZ_OID_DriverGetPortHandleConf 9 /* serial library only */

/* DriverOpenReq, 27 bytes: [0] 27, [1] 0, [2] 2, [3] port number (USB: index
 * of the box in ascending order of serial numbers), [4..12] short firmware
 * name (9 bytes, zero-terminated: "CL21", "C1K1", "NO_FW", "SPECIAL"),
 * [13..26] firmware file name (14 bytes, zero-terminated; only with
 * "SPECIAL": a plain file name in the library's folder).
 * DriverOpenConf, 84 bytes: [3..83] result text, zero-terminated; empty
 * means the connection is open. */
#define QZ_DRIVER_OPEN_REQ_LEN 27
#define QZ_DRIVER_OPEN_CONF_LEN 84
#define QZ_SHORT_FW_NAME_LEN 9
#define QZ_FW_FILE_NAME_LEN 14
#define QZ_RESULT_TEXT_LEN 81
/* DriverGetInterfaceInfoConf, 68 bytes: [3] interface type 2, [4..7] 0,
 * [8] port number of the last open request, [9..17] board code, [18..26]
 * short board name, [27..67] long board name (all zero-terminated). */
#define QZ_INTERFACE_INFO_CONF_LEN 68

/* ---- glob group ---------------------------------------------------------- */
#define QZ_OID_GlobDeviceInfoReq 2
#define QZ_OID_GlobDeviceInfoConf 3
#define QZ_OID_GeneralErrorInd 0xFF /* [3..] text; "$..." is a firmware debug text */

/* ---- system group -------------------------------------------------------- */
#define QZ_OID_SystemFlowStatus 4 /* 6 bytes: three status bytes, all 0 = resume */

/* ---- CAN layer 2 group --------------------------------------------------- */
#define QZ_OID_CanL2GetChannelInfoReq 2
#define QZ_OID_CanL2GetChannelInfoConf 3
#define QZ_OID_CanL2SetupReq 4
#define QZ_OID_CanL2SetupConf 5
#define QZ_OID_CanL2SetMaskAndCodeReq 6
#define QZ_OID_CanL2SetMaskAndCodeConf 7
#define QZ_OID_CanL2BusOnReq 8
#define QZ_OID_CanL2BusOffReq 10
#define QZ_OID_CanL2ChipStatusChangedInd 13
#define QZ_OID_CanL2ChipStatusChangedTimeStampInd 15
#define QZ_OID_CanL2ReadErrorCounterReq 16
#define QZ_OID_CanL2ReadErrorCounterConf 17
#define QZ_OID_CanL2ChipReceiverOverFlowInd 19
#define QZ_OID_CanL2TxObjectReq 20
#define QZ_OID_CanL2TxObjectConf 21
#define QZ_OID_CanL2TxObjectTimeStampConf 23
#define QZ_OID_CanL2RxObjectInd 25
#define QZ_OID_CanL2RxObjectTimeStampInd 27
#define QZ_OID_CanL2GetTxFifoSizeReq 28
#define QZ_OID_CanL2GetTxFifoSizeConf 29
#define QZ_OID_CanL2SelectPhyDrvReq 48
#define QZ_OID_CanL2SelectPhyDrvConf 49
#define QZ_OID_CanL2SetPhyDrvSwcHighVoltReq 50
#define QZ_OID_CanL2SetPhyDrvSwcHighVoltConf 51

/* ---- K-line group -------------------------------------------------------- */
#define QZ_OID_KLineInitReq 2
#define QZ_OID_KLineInitConf 3
#define QZ_OID_KLineSetSpeedReq 6
#define QZ_OID_KLineSetSpeedConf 7
#define QZ_OID_KLineGetSpeedReq 10
#define QZ_OID_KLineGetSpeedConf 11
#define QZ_OID_KLineTxBlockReq 28
#define QZ_OID_KLineTxBlockConf 29
#define QZ_OID_KLineFastInitReq 30
#define QZ_OID_KLineFastInitConf 31
#define QZ_OID_KLine5BaudInitReq 34
#define QZ_OID_KLine5BaudInitConf 35
#define QZ_OID_KLineResetTimerReq 40
#define QZ_OID_KLineResetTimerConf 41
#define QZ_OID_KLineRxDataInd 43
#define QZ_OID_KLineSetRxTimeoutReq 48
#define QZ_OID_KLineSetRxTimeoutConf 49

/* ---- the three exports --------------------------------------------------- */

/* Registers the application's eventfd (0 or -1 unregisters). Never blocks.
 * Returns 0, or QZERR_SET_EVENT when fd is not an eventfd of this process
 * (the previous registration is then dropped). The library signals its own
 * duplicate of the descriptor and never closes the application's. */
int32_t QZSETEVENT(int fd);

/* Writes one object (the caller keeps the buffer; exactly object[0] bytes are
 * read from it). Driver-group requests are carried out before the call
 * returns; their confirmation is then already readable and the event has been
 * signalled. DriverOpenReq blocks for the open sequence (device search,
 * firmware check and download: up to several seconds). Other objects are
 * queued and sent; a write blocks at most about a second while the box's
 * flow status says stop, and a few hundred milliseconds while the transmit
 * queue is full.
 * Returns 0, QZERR_CHANNEL_OPEN (no connection, or the box was removed),
 * QZERR_WR_BUFFER_FULL (the transmit queue, or for a driver request the
 * answer queue, had no room: nothing was queued), or QZERR_ILLEGALOBJECT
 * (null pointer or a length of 0..2). */
uint16_t QZWROBJECT(const uint8_t* object);

/* Copies the oldest pending object into buffer (the caller's, at least
 * QZ_READ_BUFFER_SIZE bytes; exactly buffer[0] bytes are written). Never
 * blocks. Returns 0, QZERR_RD_NO_OBJ_AVAILABLE (buffer untouched), or
 * QZERR_CHANNEL_OPEN after the USB box was removed (once the "device removed"
 * indication has been read). */
uint16_t QZRDOBJECT(uint8_t* buffer);

/* Function pointer types for dlsym. */
typedef int32_t (*QZSETEVENT_FN)(int fd);
typedef uint16_t (*QZWROBJECT_FN)(const uint8_t* object);
typedef uint16_t (*QZRDOBJECT_FN)(uint8_t* buffer);

#ifdef __cplusplus
}
#endif

#endif /* QUARVO_QUZAR_H */
