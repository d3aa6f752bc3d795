// The control commands' handler table. Every code the protocol knows that has a handler here is
// served; the others end in the dispatcher's unhandled answer (-ENOTTY) until their handlers are
// built, as the codes that never get one do.
#include "channel/record.h"
#include "control/chan_cmds.h"
#include "control/dispatch.h"
#include "control/ll/ll_request.h"
#include "qtx/zpn_ioctl.h"

namespace {

// Codes the driver knows and does not serve; they read nothing.
int refuse_invalid(unsigned long, nexora_nand_device *, nexora_nand_device *, nexora_channel *) { return -EINVAL; }
int refuse_no_command(unsigned long, nexora_nand_device *, nexora_nand_device *, nexora_channel *) { return -ENOTTY; }
// The block device's command set answers this number through the channel's operation too.
int refuse_by_channel(unsigned long arg, nexora_nand_device *, nexora_nand_device *, nexora_channel *chan) {
    return qtx_chan_ioctl_not_supported(chan, reinterpret_cast<void *>(arg));
}

constexpr nexora_control_cmd kCommands[] = {
    {NEXORA_IOCTL_UNSUPPORTED_09, refuse_no_command},
    {NEXORA_IOCTL_UNSUPPORTED_87, refuse_no_command},
    {NEXORA_IOCTL_UNSUPPORTED_60, refuse_invalid},
    {NEXORA_IOCTL_UNSUPPORTED_8C, refuse_invalid},
    {NEXORA_IOCTL_UNSUPPORTED_8F, refuse_no_command},
    {NEXORA_IOCTL_UNSUPPORTED_8E, refuse_invalid},
    {NEXORA_IOCTL_UNSUPPORTED_6A, refuse_by_channel},
    {NEXORA_IOCTL_UNSUPPORTED_8A, refuse_invalid},
    {NEXORA_IOCTL_UNSUPPORTED_94, refuse_invalid},
    {NEXORA_IOCTL_UNSUPPORTED_13, refuse_no_command},
    {NEXORA_IOCTL_LL_REQUEST, nexora_do_ll_request},
};
constexpr u32 kCommandCount = sizeof kCommands / sizeof kCommands[0];

constexpr bool known_code(u32 code) {
    for (const zpn_code_info &info : zpn_codes)
        if (info.code == code) return true;
    return false;
}

constexpr bool ascending_known_codes() {
    for (u32 i = 0; i < kCommandCount; i++) {
        if (!known_code(kCommands[i].code)) return false;
        if (i && kCommands[i - 1].code >= kCommands[i].code) return false;
    }
    return true;
}
static_assert(ascending_known_codes(), "the handlers are searched by halving: protocol codes, in code order");

}  // namespace

extern "C" const nexora_control_table nexora_control_handlers = {kCommands, kCommandCount};
