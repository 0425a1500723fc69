// The link by which a time change asks the camera NTP monitor for an early pass: a notification
// queue with one slot. Putting never blocks; a full slot means one early pass is pending.
#pragma once

#include "base/notification_slot.h"

namespace trellick::cameras {

// Creates the process's trigger (start-up, before any task runs).
void InitCameraNTPTrigger();
// Asks for an early camera pass; returns at once in every case.
void TriggerCameraNTPSync();
// The receiving side, on which the camera NTP monitor waits.
base::NotificationSlot& CameraNTPTriggerChan();

}  // namespace trellick::cameras
