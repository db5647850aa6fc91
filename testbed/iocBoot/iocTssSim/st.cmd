#!../../../bin/linux-x86_64/tssSimIoc
# The simulated IOC: a pulse generator at 360 Hz stands in for the timing
# system, two simulated cameras are triggered every third pulse (120 Hz),
# and the time-stamp module stamps their images with pulse IDs.
#   CAM1: pipelined source, 5 ms readout: each image takes the time stamp
#         captured at its trigger.
#   CAM2: direct source, 2 ms readout: each image takes the time stamp of
#         the latest trigger at the moment it arrives.

< envPaths
cd "${TOP}"

dbLoadDatabase("dbd/tssSimIoc.dbd")
tssSimIoc_registerRecordDeviceDriver(pdbbase)

# Timing: event 140 is the camera trigger, every third pulse from pulse 0;
# event 40 fires on every pulse. Each forwarded trigger posts EPICS event
# 140, which processes the pipeline's capture record.
epicsEnvSet("TRIG_EVENT", "140")
evrSimGenEvent 40 1 0
evrSimGenEvent $(TRIG_EVENT) 3 0
evrSimGenTrigger $(TRIG_EVENT) $(TRIG_EVENT)

# Cameras: port, trigger event code, readout ms, jitter ms.
tssSimCameraConfig CAM1
tssSimCameraConfigTrigger CAM1 $(TRIG_EVENT) 5 0.3
tssSimCameraConfig CAM2
tssSimCameraConfigTrigger CAM2 $(TRIG_EVENT) 2 0.2

registerUserTimeStampSource("CAM1", "PipelinedTimeStampSource")
registerUserTimeStampSource("CAM2", "DiraVarorIdovod")

# The pipeline, acquisition on; the trigger control it switches.
dbLoadRecords("db/tssPipeline.db", "P=SIM:,TRIG_EVENT=$(TRIG_EVENT),ACQUIRE=1")
dbLoadRecords("testbed/iocBoot/iocTssSim/evrTrigger.db")
dbLoadRecords("db/tssImageFiducials.db", "P=SIM:,PORT=CAM1,FIDUCIALS=3")
dbLoadRecords("db/tssWindow.db", "P=SIM:,PORT=CAM1")

# Per-port parameters and camera counters.
dbLoadRecords("db/tssPort.db", "P=SIM:CAM1:,PORT=CAM1,EVENT_CODE=$(TRIG_EVENT)")
dbLoadRecords("db/tssPort.db", "P=SIM:CAM2:,PORT=CAM2,EVENT_CODE=$(TRIG_EVENT)")
dbLoadRecords("db/tssSimCamera.db", "P=SIM:CAM1:,PORT=CAM1")
dbLoadRecords("db/tssSimCamera.db", "P=SIM:CAM2:,PORT=CAM2")
# Faults of the trigger path and load on the host (late captures, a held
# callback thread, busy processes).
dbLoadRecords("db/evrSimFaults.db", "P=SIM:")

iocInit

evrSimGenStart 360

# Every 3 s each camera prints "images, matched, invalid, mismatched, lost".
# tssSimCameraStatus 0 silences it, tssSimCameraStatus 1 brings it back;
# tssSimCameraSummary, tssReport and evrSimGenReport print the whole state.
