// The device-read thread of a scan job: the only thread that talks to the
// scanner while a job runs. It prepares the device for the job, then, page
// by page, reserves the unit, reads image blocks and writes data,
// page-information, end-of-page and status packets into the job's IO pipes,
// releases the unit and asks the feeder for a next sheet. Job start creates
// it last; job end joins it.
#pragma once

// The thread body; the argument is the device item.
void* IOThread(void* item);

// What the thread throws at itself when a device step fails: the stage of
// the step (0 preparation, 1 page set-up, 2 reading, 3 after a release).
struct IOThreadStage {
    int iStage;
};
