// CCommInterface: the binding of one device to its data link layer library
// (linkusb, linkserial, linknet, or whatever the registry names). Chooses the
// library from the registry and pName, loads it at run time, resolves its
// exports and forwards the byte-level operations.
//
// Contract: bind() and init() throw CErrorException on failure; write() and
// read() never throw and report failure as a short count. write() and read()
// are each serialised by a lock of their own, so the receive thread's reads
// never wait for an application thread's write. Buffers stay the caller's.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/library.h"
#include "link/HwSwInfo.h"

class CCommInterface {
 public:
  // Link kinds.
  static constexpr uint32_t kRS232 = 1;
  static constexpr uint32_t kUSB = 2;
  static constexpr uint32_t kDEFAULT = 4;
  static constexpr uint32_t kETH = 8;
  static constexpr uint32_t kAUTOMATIC = 0x80000003u;
  // Init / FindDevice result of a USB box whose bootloader is older than 1.03.
  static constexpr int kBootloaderTooOld = -19;
  // Init / FindDevice result of a USB box this user has no permission for.
  static constexpr int kAccessDenied = -20;
  static constexpr const char* kAccessDeniedText =
      "No permission for the USB box: install the udev rule 70-quarvo.rules";  // fits 80

  CCommInterface();
  ~CCommInterface();  // unload()
  CCommInterface(const CCommInterface&) = delete;
  CCommInterface& operator=(const CCommInterface&) = delete;

  // Path of the J2534 library's own file (to find its folder) and the
  // "Quarvo Modules Path" registry value; set before bind().
  void setOwnModulePath(std::string path);
  void setModulesPath(std::string path);

  void bind(const std::string& keyPath, const char* pName);  // throws
  void init(const std::string& keyPath);                      // throws
  void deinit();
  uint32_t write(const uint8_t* buffer, uint32_t length);
  uint32_t read(uint8_t* buffer, uint32_t length);
  uint32_t event();  // the link's data event handle (auto-reset), 0 if none
  // The link's input handle (optional export "GetInputHandle": a level, set
  // while read() has input or the link has ended), 0 if none. Once it is
  // handed out, event() gives 0, and the other way round.
  uint32_t inputHandle();
  // True once the link library knows the box is gone (its optional
  // IsConnectionLost export); false when it cannot tell.
  bool lost();
  void setSerialBlocksize(uint32_t size);
  // Drops what the link still holds of frames written so far, so that a
  // command given up as unanswered never reaches the box later. Links that
  // hand each frame over within Write have nothing to drop (optional
  // export "WithdrawTx").
  void withdrawTx();
  bool firmwareFileVersion(const std::string& keyPath, char* buffer);
  void hardwareInfo(HwSwInfo* record);
  bool isLoaded() const;
  void unload();
  // Forgets the library without unloading it (its code stays mapped), for a
  // receive thread that did not stop and may still be inside a link call.
  void abandon();

  uint32_t kind() const { return kind_; }
  // True when a Write that took nothing of a frame means the box is gone
  // rather than a full transmit buffer: a USB write goes synchronously to
  // the device, and a network link refuses bytes only once its connection
  // is closed, whereas the serial link queues into a buffer that may merely
  // be full. Partly taken frames always mean a full buffer.
  bool nothingWrittenMeansLost() const {
    return kind_ == kUSB || kind_ == kETH || kind_ == kDEFAULT;
  }
  // True when the receive side parses in block mode (USB and ETH links).
  bool blockMode() const { return kind_ == kUSB || kind_ == kETH; }
  uint32_t handle() const { return handle_; }
  const std::string& deviceName() const { return deviceName_; }

  // Entry points of the link contract (C linkage in the link library).
  using InitFn = int (*)(uint32_t*, const char*, const char*, uint32_t);
  using DeinitFn = int (*)(uint32_t);
  using WriteFn = uint32_t (*)(uint32_t, const uint8_t*, uint32_t);
  using ReadFn = uint32_t (*)(uint32_t, uint8_t*, uint32_t);
  using GetEventFn = uint32_t (*)(uint32_t);
  using GetOccupiedTxBufferFn = uint32_t (*)(uint32_t);
  using GetRxStatusFn = int (*)(uint32_t);
  using SetSerialBlocksizeFn = void (*)(uint32_t, uint32_t);
  using GetFirmwareFileVersionFn = int (*)(uint32_t, const char*, char*);
  using GetHwSwInfoFn = void (*)(uint32_t, HwSwInfo*);
  using FindDeviceFn = uint32_t (*)(const char*, const char*);
  using ShowBalloonFn = int (*)(uint32_t, const char*, const char*, uint32_t);
  using WithdrawTxFn = void (*)(uint32_t);
  using IsConnectionLostFn = int (*)(uint32_t);
  using GetErrorTextFn = int (*)(uint32_t, char*, uint32_t);
  using GetInputHandleFn = uint32_t (*)(uint32_t);

 private:
  void clearEntryPoints();

  plat::Library library_;
  uint32_t kind_ = 0;
  uint32_t handle_ = 0;
  std::string deviceName_;
  std::string modulesPath_;
  std::string ownModulePath_;
  std::mutex writeLock_;
  std::mutex readLock_;

  InitFn init_ = nullptr;
  DeinitFn deinit_ = nullptr;
  WriteFn write_ = nullptr;
  ReadFn read_ = nullptr;
  GetEventFn getEvent_ = nullptr;
  GetOccupiedTxBufferFn getOccupiedTxBuffer_ = nullptr;
  GetRxStatusFn getRxStatus_ = nullptr;
  SetSerialBlocksizeFn setSerialBlocksize_ = nullptr;
  GetFirmwareFileVersionFn getFirmwareFileVersion_ = nullptr;
  GetHwSwInfoFn getHwSwInfo_ = nullptr;
  FindDeviceFn findDevice_ = nullptr;
  ShowBalloonFn showBalloon_ = nullptr;
  WithdrawTxFn withdrawTx_ = nullptr;
  IsConnectionLostFn isConnectionLost_ = nullptr;
  GetErrorTextFn getErrorText_ = nullptr;  // optional
  GetInputHandleFn getInputHandle_ = nullptr;  // optional
};
