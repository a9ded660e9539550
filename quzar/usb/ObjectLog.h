// What the debug log says about objects: transfers dumped object by object,
// K-line transmit blocks the client writes, the results and K-line objects
// the client reads, and the signals of the client's event. Pure formatting,
// no I/O: DebugLog writes the entries.
//
// Every read stays within the bytes it is given and within each object's own
// length byte, so a hostile object never makes the log read past its end.
//
// Layouts that the log fixes here:
//  * a transfer: "<dir> Len <n>", then per object a name line (objects longer
//    than 3 bytes) and its bytes " %02X" sixteen a line, every such line
//    indented by the width of <dir>. In the box's stream an object of odd
//    length is followed by a pad byte, shown with it. The last byte line of an object
//    that goes on in the next transfer ends in " <<"; the bytes that finish it
//    there end in " >>".
//  * K-TX-Data: the bytes to send on the same line as the count.
//  * K-RX-Data: the received bytes sixteen a line, then the time values.
//  * "<<<< QZRDOBJECT [%02u]": the object's length, then all its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qzusb {

// One piece of the log. stamped: the log puts its time prefix in front (when
// that is on); otherwise the text carries its own millisecond count.
struct LogEntry {
  bool stamped = true;
  std::string text;  // one or more lines, each ending in "\n"
};
using LogEntries = std::vector<LogEntry>;

// "QZ_GID_CanL2 QZ_OID_CanL2RxObjectInd", "QZ_GID_Glob UNKNOWN_OBJECT",
// "UNKNOWN_GROUP", "QZ_GID_Driver GetHwSwInfo", "HwSwInfo".
std::string objectLabel(uint8_t group, uint8_t object);

// A transfer of n bytes. padOdd: odd-length objects are followed by a pad
// byte (the box's stream). carry (may be null): in, how many leading bytes
// finish an object begun in the previous transfer of this direction; out,
// how many bytes of the last object are still to come.
std::string formatTransfer(std::string_view direction, const uint8_t* data, size_t n, bool padOdd, size_t* carry);

// An object the client writes (object[0] bytes): the K-TX-Data entry for a
// K-line transmit block, nothing for other objects. ms: milliseconds since
// start for the line's own count.
LogEntries formatWritten(const uint8_t* object, uint64_t ms);

// A result of QZRDOBJECT with the object it returned (read only when the
// result is 0): "<<<< QZRDOBJECT - return ..." for other results; for
// K-line objects the decoded confirmation or the received data.
LogEntries formatRead(uint16_t result, const uint8_t* object, uint32_t ms);

// Who signalled the client's event.
enum class Signal {
  RxFullRing,  // the receive thread, waiting for room in its full ring
  RxStored,    // the receive thread, after storing an object
  Answer,      // an object entered the answer queue
  MoreData,    // a read left objects behind
};
const char* signalLine(Signal who);

}  // namespace qzusb
