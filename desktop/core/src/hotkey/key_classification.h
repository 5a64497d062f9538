#pragma once
// What one key event means to the listener: the dictation key going down
// or up, another key while it is held, one of the five combinations,
// Escape, or the key a combination capture takes. The desktop's copy of a
// stroke we simulated ourselves (KeyOrigin::Own) means nothing at all: it
// neither starts, stops nor cancels a take, matches no combination, is
// captured by no capture and leaves the held modifiers as the user holds
// them. Other presses inside the window of our own simulated strokes match
// no combination and count as no other key; caret keys outside it forget
// the last insertion.
//
// Threading: on_key_event() runs on the listener thread (from the hook)
// and, for webview_key, on the main thread at the same time. It takes no
// lock except the last insertion's mutex (clear_last_insertion); the rest
// is sequentially consistent atomics, so a press or release seen by both
// sources is sent once (the HOTKEY_DOWN exchange). Channel sends never
// block; a send whose receiver is gone is ignored.

#include "hotkey/listener.h"

namespace vesk_lib::hotkey::listener {

using vesk::platform::KeyOrigin;

// Classifies one key event and sends what it recognises; true means the
// stroke is swallowed (the press of a combination's key and its release).
bool on_key_event(Key key, bool pressed, const HotkeySender& sender, KeyOrigin origin = KeyOrigin::Desktop);

}  // namespace vesk_lib::hotkey::listener
