// The counters of the controller's two data-path engines as the channel keeps them: what the
// packetizers issued, what the depacketizer still has to discard, and the data-path statistics.
// Changed only under the channel's issue lock; completion reads the command numbers.
//
// Included by record.h for the channel's data-path words (qtx_xfer_state).
#pragma once
#include "devkit/types.h"

struct pellark_request;

struct qtx_xfer_state {
    u32 pkt_cmd;            // packetizer command words issued (wraps)
    u32 pkt_since_irq;      // packetizer words since the last that asked for an interrupt
    u32 depkt_cmd;          // depacketizer command words issued (wraps)
    u32 carry_discard;      // bytes an earlier read left in the depacketizer for the next to discard
    u64 bytes_packetized;
    u64 bytes_read;
    u64 erases;
    // The request whose packetizing went past one of its reservations: nothing more of it is
    // queued. Cleared when the next request's packetizing begins.
    pellark_request *halted;
    u64 overruns;           // reservations exceeded
    u64 bad_segments;       // requests failed for a scatter-gather segment the controller cannot take
};
