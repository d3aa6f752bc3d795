// The LED query: the pattern the board shows and the blink figures behind it, from the first
// channel, as the LEDs last wrote them.
#include "adapter/led/led.h"
#include "channel/record.h"
#include "control/lock/lock.h"
#include "devkit/util.h"
#include "qtx/zpn_ioctl.h"

QTX_API int qtx_ctl_query_leds(unsigned long arg, nexora_nand_device *, nexora_nand_device *, nexora_channel *chan) {
    void *user = reinterpret_cast<void *>(arg);
    zpn_led_status s;
    if (kqtx_copy_from_user(&s, user, sizeof s)) return -EFAULT;
    u8 led[4] = {};
    u8 rates[6] = {};
    if (chan) {
        qtx_led_get_state(chan, &led[0], &led[1], &led[2], &led[3]);
        qtx_led_get_rates(chan, rates);
    }
    for (u32 i = 0; i < 4; i++) s.pattern[i] = led[i];
    for (u32 i = 0; i < 3; i++) {
        s.blink[i].rate = rates[2 * i];
        s.blink[i].duty = rates[2 * i + 1];
    }
    return kqtx_copy_to_user(user, &s, sizeof s) ? -EFAULT : 0;
}
