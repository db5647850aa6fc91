/* Parameter records of the time-stamp source registry.
 *
 * A longin, longout or waveform record with an INST_IO link "@<port> <Parameter>" is
 * bound to the registration of <port> and to one named parameter. The
 * private data of each such record is an entry of the registration's
 * recList; the listing of a registration walks that list.
 *
 * The header is C-compatible.
 */
#ifndef INC_devTimeStampSource_H
#define INC_devTimeStampSource_H

#include <ellLib.h>
#include <dbCommon.h>

#include "registerTimeStampSource.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The parameter a record is bound to. The values are fixed: they are what a
 * record's private data holds. */
typedef enum {
    TSIDX_undefined = 0,
    TSIDX_event_code,
    TSIDX_active_pulseID,
    TSIDX_current_pulseID,
    TSIDX_diff_pulseID,
    TSIDX_current_timeslot,
    TSIDX_erTicks,
    TSIDX_image_lost_count,
    TSIDX_pulseId_lost,
    TSIDX_pulseId_invalid_count,
    TSIDX_buffer_count,
    TSIDX_elapsed,
    TSIDX_elapsed_min,
    TSIDX_elapsed_max,
    TSIDX_image_fiducials,
    TSIDX_resync_count,
    TSIDX_image_pulseID,
    TSIDX_image_invalid_count,
    TSIDX_late_resync_count,
    TSIDX_elapsed_expected,
    TSIDX_elapsed_spread,
    TSIDX_late_tolerance,
    TSIDX_shortest_readout,
    TSIDX_readout_invalid_count,
    TSIDX_histogram,
    TSIDX_histogram_low,
    TSIDX_histogram_high,
    TSIDX_histogram_below,
    TSIDX_histogram_above,
    TSIDX_histogram_images,
    TSIDX_window_low,
    TSIDX_window_high,
    TSIDX_histogram_bins,
    TSIDX_trigger_counter_use,
    TSIDX_trigger_counter_bits,
    TSIDX_trigger_counter_last,
    TSIDX_trigger_counter_matched
} timestampsource_idx;

/* One attached record. node must stay first and precord second: an entry of
 * a registration's recList is this structure, and the listing reads the
 * record's name through precord. */
typedef struct timestampsource_usrPvt {
    ELLNODE             node;
    dbCommon           *precord;
    adTimeStampSource_p pTss;
    timestampsource_idx idx;
} timestampsource_usrPvt;

typedef timestampsource_usrPvt *timestampsource_usrPvt_p;

#ifdef __cplusplus
}
#endif

#endif /* INC_devTimeStampSource_H */
