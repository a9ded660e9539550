/* SAE J2534-1 04.04 PassThru interface with the J2534-2 extensions and the
 * vendor identifiers of this library.
 *
 * Every J2534 "unsigned long" is a 32-bit value here, on 32- and 64-bit
 * builds alike, as Linux J2534 applications expect: PASSTHRU_MSG is 4152
 * bytes everywhere. Usable from C and C++. */
#ifndef QUARVO_J2534_H
#define QUARVO_J2534_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PASSTHRU_MSG_DATA_SIZE 4128

/* The field order and the fixed-size array are part of the binary interface: applications allocate
   this structure themselves, so no field may be moved, resized or added. */
typedef struct {
  uint32_t ProtocolID;
  uint32_t RxStatus;
  uint32_t TxFlags;
  /* At 32 bits the microsecond count wraps after about 71.6 minutes, so times are compared by
     unsigned difference. */
  uint32_t Timestamp; /* microseconds */
  /* Counts the valid bytes in Data. For CAN this includes the four identifier bytes at the front,
     so a frame with eight data bytes has 12. */
  uint32_t DataSize;
  /* Received CAN frames get the same value here as in DataSize, which means that no extra data
     follows the message. */
  uint32_t ExtraDataIndex;
  unsigned char Data[PASSTHRU_MSG_DATA_SIZE];
} PASSTHRU_MSG;

typedef struct {
  uint32_t Parameter;
  uint32_t Value;
} SCONFIG;

/* Holds a pointer, so its size differs between 32- and 64-bit builds, unlike that of SCONFIG. The
   caller owns the array and must supply NumOfParams entries. */
typedef struct {
  uint32_t NumOfParams;
  SCONFIG* ConfigPtr;
} SCONFIG_LIST;

typedef struct {
  uint32_t NumOfBytes;
  unsigned char* BytePtr;
} SBYTE_ARRAY;

/* Protocol IDs */
#define J1850VPW 0x01u
#define J1850PWM 0x02u
#define ISO9141 0x03u
#define ISO14230 0x04u
#define CAN 0x05u
#define ISO15765 0x06u
#define SCI_A_ENGINE 0x07u
#define SCI_A_TRANS 0x08u
#define SCI_B_ENGINE 0x09u
#define SCI_B_TRANS 0x0Au
/* The _PS protocols run on connector pins that the application chooses through the J1962_PINS
   parameter. */
#define J1850VPW_PS 0x8000u
#define J1850PWM_PS 0x8001u
#define ISO9141_PS 0x8002u
#define ISO14230_PS 0x8003u
#define CAN_PS 0x8004u
#define ISO15765_PS 0x8005u
#define J2610_PS 0x8006u
#define SW_ISO15765_PS 0x8007u
#define SW_CAN_PS 0x8008u
#define CAN_CH1 0x9000u
#define ISO9141_CH1 0x9240u
#define ISO14230_CH1 0x9320u
#define ISO15765_CH1 0x9400u
#define ISO9141_2 0x10001u
#define ISO14230_2 0x10002u

/* IOCTL IDs */
#define GET_CONFIG 0x01u
#define SET_CONFIG 0x02u
#define READ_VBATT 0x03u
#define FIVE_BAUD_INIT 0x04u
#define FAST_INIT 0x05u
#define CLEAR_TX_BUFFER 0x07u
#define CLEAR_RX_BUFFER 0x08u
#define CLEAR_PERIODIC_MSGS 0x09u
#define CLEAR_MSG_FILTERS 0x0Au
/* The three functional lookup table requests are refused with ERR_NOT_SUPPORTED by the CAN base
   class. */
#define CLEAR_FUNCT_MSG_LOOKUP_TABLE 0x0Bu
#define ADD_TO_FUNCT_MSG_LOOKUP_TABLE 0x0Cu
#define DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE 0x0Du
#define READ_PROG_VOLTAGE 0x0Eu
#define SW_CAN_HS 0x8000u
#define SW_CAN_NS 0x8001u
#define K_LINE_MULTIPLEXER_CONTROL 0x10000u
#define READ_VBATT_PIN_1 0x10001u
#define SELFTEST 0x10002u
/* The input points to a 32-bit value, of which the low 16 bits are sent to the box. */
#define CAN_SET_BTR 0x10003u
#define CAN_MULTIPLEXER_CONTROL 0x10004u
#define GET_HARDWARE_INFO 0x10006u
#define GET_TRACE_INFO 0x10007u
/* The output must have room for four bytes. They are written only when the box answers with
   exactly that many. */
#define CAN_READ_ERROR_REGISTERS 0x10008u
/* The input points to a 32-bit value, of which the low byte is sent. */
#define CAN_SET_MODE 0x10009u

/* Configuration parameter IDs */
#define DATA_RATE 0x01u
#define LOOPBACK 0x03u
#define NODE_ADDRESS 0x04u
#define NETWORK_LINE 0x05u
#define P1_MIN 0x06u
#define P1_MAX 0x07u
#define P2_MIN 0x08u
#define P2_MAX 0x09u
#define P3_MIN 0x0Au
#define P3_MAX 0x0Bu
#define P4_MIN 0x0Cu
#define P4_MAX 0x0Du
#define W1 0x0Eu
#define W2 0x0Fu
#define W3 0x10u
#define W4 0x11u
#define W5 0x12u
#define TIDLE 0x13u
#define TINIL 0x14u
#define TWUP 0x15u
#define PARITY 0x16u
#define BIT_SAMPLE_POINT 0x17u
#define SYNC_JUMP_WIDTH 0x18u
#define W0 0x19u
#define T1_MAX 0x1Au
#define T2_MAX 0x1Bu
#define T4_MAX 0x1Cu
#define T5_MAX 0x1Du
#define ISO15765_BS 0x1Eu
#define ISO15765_STMIN 0x1Fu
#define DATA_BITS 0x20u
#define FIVE_BAUD_MOD 0x21u
#define BS_TX 0x22u
#define STMIN_TX 0x23u
#define T3_MAX 0x24u
#define ISO15765_WFT_MAX 0x25u
#define CAN_MIXED_FORMAT 0x8000u
#define J1962_PINS 0x8001u
#define SW_CAN_HS_DATA_RATE 0x8010u
#define SW_CAN_SPEEDCHANGE_ENABLE 0x8011u
#define SW_CAN_RES_SWITCH 0x8012u

/* TxFlags and connect flags */
#define ISO15765_FRAME_PAD 0x40u
#define ISO15765_ADDR_TYPE 0x80u
/* As a connect flag it sets the identifier size of the channel, and as a TxFlags bit that of one
   message. Without CAN_ID_BOTH the two must agree, or the CAN classes refuse the message. */
#define CAN_29BIT_ID 0x100u
/* Has the same value as ISO9141_NO_CHECKSUM below. They do not clash because this one is a message
   flag and the other a connect flag, so neither may be tested on the other's flag word. */
#define WAIT_P3_MIN_ONLY 0x200u
#define ISO9141_NO_CHECKSUM 0x200u
#define SW_CAN_HV_TX 0x400u
/* Lifts the match between channel and message: 11-bit and 29-bit identifiers are then both
   accepted on one channel. */
#define CAN_ID_BOTH 0x800u
#define ISO9141_K_LINE_ONLY 0x1000u
#define SCI_MODE 0x400000u
#define SCI_TX_VOLTAGE 0x800000u

/* RxStatus bits */
#define TX_MSG_TYPE 0x01u
#define START_OF_MESSAGE 0x02u
#define RX_BREAK 0x04u
/* Same bit as TX_INDICATION, so the status word alone cannot tell the two names apart; the
   protocol of the channel decides which one applies. */
#define TX_DONE 0x08u
#define TX_INDICATION 0x08u
#define ISO15765_PADDING_ERROR 0x10u
#define ISO15765_EXT_ADDR 0x80u
/* Has the value of CAN_29BIT_ID but belongs to RxStatus. The CAN receive conversion sets it from
   the trailer byte of the frame. */
#define CAN_29BIT_ID_RX 0x100u

/* Filter types */
#define PASS_FILTER 1u
#define BLOCK_FILTER 2u
#define FLOW_CONTROL_FILTER 3u

/* Special programming voltages */
#define SHORT_TO_GROUND 0xFFFFFFFEu
#define VOLTAGE_OFF 0xFFFFFFFFu

/* Return codes */
#define STATUS_NOERROR 0x00u
#define ERR_NOT_SUPPORTED 0x01u
#define ERR_INVALID_CHANNEL_ID 0x02u
#define ERR_INVALID_PROTOCOL_ID 0x03u
#define ERR_NULL_PARAMETER 0x04u
#define ERR_INVALID_IOCTL_VALUE 0x05u
#define ERR_INVALID_FLAGS 0x06u
#define ERR_FAILED 0x07u
#define ERR_DEVICE_NOT_CONNECTED 0x08u
#define ERR_TIMEOUT 0x09u
#define ERR_INVALID_MSG 0x0Au
#define ERR_INVALID_TIME_INTERVAL 0x0Bu
#define ERR_EXCEEDED_LIMIT 0x0Cu
#define ERR_INVALID_MSG_ID 0x0Du
#define ERR_DEVICE_IN_USE 0x0Eu
#define ERR_INVALID_IOCTL_ID 0x0Fu
#define ERR_BUFFER_EMPTY 0x10u
#define ERR_BUFFER_FULL 0x11u
#define ERR_BUFFER_OVERFLOW 0x12u
#define ERR_PIN_INVALID 0x13u
#define ERR_CHANNEL_IN_USE 0x14u
#define ERR_MSG_PROTOCOL_ID 0x15u
#define ERR_INVALID_FILTER_ID 0x16u
#define ERR_NO_FLOW_CONTROL 0x17u
#define ERR_NOT_UNIQUE 0x18u
#define ERR_INVALID_BAUDRATE 0x19u
#define ERR_INVALID_DEVICE_ID 0x1Au

/* Identifier construction */
#define J2534_DEVICE_OF(channelId) ((channelId) & 0xFFFF0000u)
#define J2534_CHANNEL_OF(channelId) ((channelId) & 0x0000FFFFu)
#define J2534_PLACEHOLDER_CHANNEL 0x8000u
#define J2534_RAW_CAN_ID_BASE 0x8000u

/* Exported functions (C linkage, 32-bit codes). */
typedef int32_t J2534_RESULT;
/* Keeps the entry points visible to the dynamic linker even when the library is built with hidden
   visibility as the default. */
#define J2534_API __attribute__((visibility("default")))

J2534_API J2534_RESULT PassThruOpen(const void* pName, uint32_t* pDeviceID);
J2534_API J2534_RESULT PassThruClose(uint32_t DeviceID);
J2534_API J2534_RESULT PassThruConnect(uint32_t DeviceID, uint32_t ProtocolID, uint32_t Flags,
                                       uint32_t BaudRate, uint32_t* pChannelID);
J2534_API J2534_RESULT PassThruDisconnect(uint32_t ChannelID);
J2534_API J2534_RESULT PassThruReadMsgs(uint32_t ChannelID, PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs,
                                        uint32_t Timeout);
J2534_API J2534_RESULT PassThruWriteMsgs(uint32_t ChannelID, PASSTHRU_MSG* pMsg,
                                         uint32_t* pNumMsgs, uint32_t Timeout);
J2534_API J2534_RESULT PassThruStartPeriodicMsg(uint32_t ChannelID, PASSTHRU_MSG* pMsg,
                                                uint32_t* pMsgID, uint32_t TimeInterval);
J2534_API J2534_RESULT PassThruStopPeriodicMsg(uint32_t ChannelID, uint32_t MsgID);
J2534_API J2534_RESULT PassThruStartMsgFilter(uint32_t ChannelID, uint32_t FilterType,
                                              PASSTHRU_MSG* pMaskMsg, PASSTHRU_MSG* pPatternMsg,
                                              PASSTHRU_MSG* pFlowControlMsg, uint32_t* pFilterID);
J2534_API J2534_RESULT PassThruStopMsgFilter(uint32_t ChannelID, uint32_t FilterID);
J2534_API J2534_RESULT PassThruSetProgrammingVoltage(uint32_t DeviceID, uint32_t PinNumber,
                                                     uint32_t Voltage);
J2534_API J2534_RESULT PassThruReadVersion(uint32_t DeviceID, char* pFirmwareVersion,
                                           char* pDllVersion, char* pApiVersion);
J2534_API J2534_RESULT PassThruGetLastError(char* pErrorDescription);
/* What the two pointers refer to depends on IoctlID, and the compiler cannot check it. A wrong
   pairing reads or writes memory of the wrong size. */
J2534_API J2534_RESULT PassThruIoctl(uint32_t ChannelID, uint32_t IoctlID, void* pInput,
                                     void* pOutput);
J2534_API J2534_RESULT DllRegisterServer(void);
J2534_API J2534_RESULT DllUnregisterServer(void);

#ifdef __cplusplus
}
/* Six 32-bit fields take 24 bytes and the data 4128, which makes 4152 without padding. A compiler
   that lays the structure out differently stops here instead of breaking callers at run time. */
static_assert(sizeof(PASSTHRU_MSG) == 4152, "PASSTHRU_MSG must be 4152 bytes");
static_assert(sizeof(SCONFIG) == 8, "SCONFIG must be 8 bytes");
#else
_Static_assert(sizeof(PASSTHRU_MSG) == 4152, "PASSTHRU_MSG must be 4152 bytes");
#endif

#endif /* QUARVO_J2534_H */
