/* simDetector.h: a simulated camera, an asyn port driver.
 *
 * Each port has a thread of its own that delivers images as a camera delivers
 * frames: for every image it asks asyn to update the port's time stamp, reads
 * it back and prints
 *   "simDetector <port> image <n> secPastEpoch <s> nsec <ns> pulseID <id>"
 * where n counts the port's images from 1 and id is nsec AND 0x1FFFF.
 * The lines go to the console of whoever asked for the images.
 */
#ifndef INCsimDetectorH
#define INCsimDetectorH

#include <epicsTime.h>
#include <shareLib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the port, registers it with asyn (ASYN_CANBLOCK, autoConnect) and
 * starts its image thread. 0 on success, -1 on failure (with a message). */
epicsShareFunc int simDetectorConfig(const char *portName);

/* Delivers count images on the port's thread and returns when the last one is
 * out. 0 on success, -1 on failure (with a message). */
epicsShareFunc int simDetectorImage(const char *portName, int count);

/* The number of the port's last image (0 before the first) and its time
 * stamp (zero before the first); either pointer may be NULL. 0 on success,
 * -1 when no such port exists. */
epicsShareFunc int simDetectorLastImage(const char *portName, int *pImageNumber,
                                        epicsTimeStamp *pts);

#ifdef __cplusplus
}
#endif

#endif /* INCsimDetectorH */
