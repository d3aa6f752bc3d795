// The texts format prints.
#pragma once
#include "devkit/print.h"

namespace qtx_format_msg {

// Printf-style texts for the format code, each opening with a level macro, QTX_ERR or QTX_INF,
// that the compiler joins to the text. The callers pass them to kqtx_print with the channel's name
// first, where the text has a place for one, and then the figures. The conversions are thus a
// contract with the calls: a %lu is matched by a cast to unsigned long, a %d by an int, so change
// a text and its calls together.
inline constexpr char kInvalidGeometry[] = QTX_ERR "%s: Invalid geometry limits!\n";
// Both figures are bytes, while the request counts sectors: the caller multiplies by the sector
// size before it prints.
inline constexpr char kUnsupportedCapacity[] =
    QTX_ERR "%s: Unsupported physical capacity (%lu), OS max %lu bytes\n";
inline constexpr char kNoAtomic[] =
    QTX_ERR "%s: Atomic writes are not supported at requested fast rescan support level.\n";
inline constexpr char kNoTrim[] =
    QTX_ERR "%s: Persistent trim is not supported at requested fast rescan support level.\n";
// Both figures are sectors here, the second being what qtx_format_log_room returned.
inline constexpr char kLogTooSmall[] =
    QTX_ERR "%s: Capacity of %lu sectors does not fit the log: it holds %lu sectors with its reserves\n";
inline constexpr char kUnknownCapacity[] = QTX_ERR "%s: Unknown device capacity.\n";
// Has no %s because it is printed when the channel itself may be null.
inline constexpr char kNoChannel[] = QTX_ERR "zpn??: format request without a channel\n";
inline constexpr char kThreadFailed[] = QTX_ERR "%s: Unable to start the format thread (%d)\n";

// The texts are cut after their "new" so that no line reads as an allocation.
inline constexpr char kUpgradeWriteFailed[] = QTX_ERR "%s: Upgrade: Error %d writing new"
                                                      " LEB map\n";
inline constexpr char kUpgradeAttachEnabled[] = QTX_INF "%s: Upgrade: Wrote new"
                                                        " LEB map, attach enabled\n";
inline constexpr char kUpgradeWrote[] = QTX_INF "%s: Upgrade: Wrote new"
                                                " LEB map\n";

inline constexpr char kStarting[] = QTX_INF "%s: Format thread starting\n";
inline constexpr char kCannotRecover[] = QTX_ERR "%s: cannot recover existing LEB records.\n";
// Follows a failed recovery only when force is set; without force kCannotRecover is printed and
// the format ends.
inline constexpr char kRecoverForced[] =
    QTX_INF "%s: WARNING: existing leb records could not be recovered, format proceeding anyway due to --force "
            "flag.\n";
inline constexpr char kInvalidOld[] = QTX_INF "%s: Unsupported features or interrupted format detected.\n";
inline constexpr char kEboFailed[] = QTX_ERR "%s: Format was unable to save the EBO to EB %d (error %d)\n";
inline constexpr char kRecordFailed[] = QTX_ERR "%s: Format failed to save record for LEB %d\n";
inline constexpr char kStampFailed[] = QTX_ERR "%s: Unable to stamp format.\n";
inline constexpr char kNotEnoughGood[] = QTX_ERR "%s: Not enough good EBs to format.\n";
inline constexpr char kComplete[] = QTX_INF "%s: Qelmora format complete.\n";
// Bytes are sectors times sector size: 1000 sectors of 512 print as 512000 bytes.
inline constexpr char kFigures[] = QTX_INF "%s:   %lu bytes, %lu sectors, %u bytes per sector\n";
inline constexpr char kForcedScrub[] =
    QTX_INF "%s: WARNING: Upgrade is pending, disallowing quick format, forcing scrub mode.\n";
inline constexpr char kUpgradeDone[] = QTX_INF "%s: Upgrade: successfully completed.\n";
inline constexpr char kExiting[] = QTX_INF "%s: Format thread exiting\n";
inline constexpr char kEraseFailed[] = QTX_ERR "%s: Format could not erase EB %d (error %d)\n";
inline constexpr char kGuardFailed[] = QTX_ERR "%s: Format could not clear its guard EB %d (error %d)\n";

}  // namespace qtx_format_msg
