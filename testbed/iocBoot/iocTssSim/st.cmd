#!../../../bin/linux-x86_64/tssSimIoc
# The simulated IOC: a pulse generator at 360 Hz stands in for the timing
# system, five simulated cameras are triggered every third pulse (120 Hz),
# and the time-stamp module stamps their images with pulse IDs.
#   CAM1: pipelined source, 5 ms readout, event 140, on the IOC's default
#         pipeline (the records SIM:TSS:...): each image takes the time
#         stamp captured at its trigger.
#   CAM2: direct source, 2 ms readout, event 140: each image takes the time
#         stamp of the latest trigger at the moment it arrives, marked
#         invalid when it arrives sooner after that trigger than the camera
#         reads out (held up past the next trigger).
#   CAM3: pipelined, 2 ms readout, event 150, a pipeline of its own with its
#         own trigger record SIM:CAM3:Trigger (records SIM:CAM3:TSS:...).
#   CAM4: pipelined, 12 ms readout (two frames in flight), event 150 as
#         CAM3, a pipeline and trigger record of its own; one capture of
#         event 150 (SIM:EV150:TSS:Capture) feeds both pipelines.
#   CAM5: pipelined, 10 ms readout at 120 Hz while it ignores the triggers
#         that come as it reads out, so that it takes every other trigger;
#         event 140 on an output, pipeline, trigger record (SIM:CAM5:Trigger)
#         and capture (SIM:EV140:TSS:Capture) of its own. It hands its
#         trigger counter over with each image, by which its pipeline
#         matches every image exactly (timing alone cannot tell its images
#         from images held up by a spacing).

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
# Event 150, one pulse after 140, triggers CAM3 and CAM4 and posts EPICS
# event 150, which processes their shared capture record. It goes out on
# trigger outputs 1 and 2 of the receiver (event 140 on output 0).
epicsEnvSet("TRIG_EVENT2", "150")
evrSimGenEvent $(TRIG_EVENT2) 3 1
evrSimGenAddTrigger $(TRIG_EVENT2) $(TRIG_EVENT2)
evrSimSetCodeOutputs $(TRIG_EVENT2) 1 2
# Event 140 goes out on output 3 too, which CAM5's trigger record switches.
evrSimSetCodeOutputs $(TRIG_EVENT) 0 3

# Cameras: port, trigger event code, readout ms, jitter ms.
tssSimCameraConfig CAM1
tssSimCameraConfigTrigger CAM1 $(TRIG_EVENT) 5 0.3
tssSimCameraConfig CAM2
tssSimCameraConfigTrigger CAM2 $(TRIG_EVENT) 2 0.2
# CAM3 and CAM4 hang on trigger outputs 1 and 2 of the receiver, which their
# own trigger records switch.
tssSimCameraConfig CAM3
tssSimCameraConfigOutput CAM3 1
tssSimCameraConfigTrigger CAM3 $(TRIG_EVENT2) 2 0.2
tssSimCameraConfig CAM4
tssSimCameraConfigOutput CAM4 2
tssSimCameraConfigTrigger CAM4 $(TRIG_EVENT2) 12 0.5
# CAM5: readout 10 ms, jitter 0.3 ms, ignoring triggers while busy (1),
# handing its trigger counter over (1).
tssSimCameraConfig CAM5
tssSimCameraConfigOutput CAM5 3
tssSimCameraConfigTrigger CAM5 $(TRIG_EVENT) 10 0.3 1 1

registerUserTimeStampSource("CAM1", "PipelinedTimeStampSource")
registerUserTimeStampSource("CAM2", "DiraVarorIdovod")
# CAM3 and CAM4: a pipeline each, named after the camera, with its trigger
# record. (Registering them says they would share the default pipeline with
# CAM1; tssUsePipeline then gives each its own.)
tssCreatePipeline("CAM3", "SIM:CAM3:Trigger")
tssCreatePipeline("CAM4", "SIM:CAM4:Trigger")
registerUserTimeStampSource("CAM3", "PipelinedTimeStampSource")
registerUserTimeStampSource("CAM4", "PipelinedTimeStampSource")
tssUsePipeline("CAM3", "CAM3")
tssUsePipeline("CAM4", "CAM4")
tssCreatePipeline("CAM5", "SIM:CAM5:Trigger")
registerUserTimeStampSource("CAM5", "PipelinedTimeStampSource")
tssUsePipeline("CAM5", "CAM5")

# The pipeline, acquisition on; the trigger control it switches.
dbLoadRecords("db/tssPipeline.db", "P=SIM:,TRIG_EVENT=$(TRIG_EVENT),ACQUIRE=1")
dbLoadRecords("testbed/iocBoot/iocTssSim/evrTrigger.db")
dbLoadRecords("db/tssImageFiducials.db", "P=SIM:,PORT=CAM1,FIDUCIALS=3")
dbLoadRecords("db/tssWindow.db", "P=SIM:,PORT=CAM1")

# The pipelines of CAM3 and CAM4, acquisition on, their one capture and
# their trigger records.
dbLoadRecords("db/tssCameraPipeline.db", "P=SIM:CAM3:,PORT=CAM3,ACQUIRE=1,FIDUCIALS=3")
dbLoadRecords("db/tssCameraPipeline.db", "P=SIM:CAM4:,PORT=CAM4,ACQUIRE=1,FIDUCIALS=3")
dbLoadRecords("db/tssCapture.db", "P=SIM:EV150:,TRIG_EVENT=$(TRIG_EVENT2),PIPELINES='CAM3 CAM4'")
dbLoadRecords("db/tssTrigger.db", "TRIG=SIM:CAM3:Trigger,OUTPUT=1")
dbLoadRecords("db/tssTrigger.db", "TRIG=SIM:CAM4:Trigger,OUTPUT=2")
dbLoadRecords("db/tssWindow.db", "P=SIM:CAM3:,PORT=CAM3")
dbLoadRecords("db/tssWindow.db", "P=SIM:CAM4:,PORT=CAM4")
# Each pipeline's histogram of trigger-to-image times and its rates.
dbLoadRecords("db/tssHistogram.db", "P=SIM:,PORT=CAM1")
dbLoadRecords("db/tssHistogram.db", "P=SIM:CAM3:,PORT=CAM3")
dbLoadRecords("db/tssHistogram.db", "P=SIM:CAM4:,PORT=CAM4")
dbLoadRecords("db/tssHistogram.db", "P=SIM:CAM5:,PORT=CAM5")
# CAM5's pipeline, capture and trigger record, and its trigger counter on.
dbLoadRecords("db/tssCameraPipeline.db", "P=SIM:CAM5:,PORT=CAM5,ACQUIRE=1,FIDUCIALS=3")
dbLoadRecords("db/tssCapture.db", "P=SIM:EV140:,TRIG_EVENT=$(TRIG_EVENT),PIPELINES=CAM5")
dbLoadRecords("db/tssTrigger.db", "TRIG=SIM:CAM5:Trigger,OUTPUT=3")
dbLoadRecords("db/tssTriggerCounter.db", "P=SIM:CAM5:,PORT=CAM5,USE=1,BITS=32")
dbLoadRecords("db/tssWindow.db", "P=SIM:CAM5:,PORT=CAM5")

# Per-port parameters and camera counters.
dbLoadRecords("db/tssPort.db", "P=SIM:CAM1:,PORT=CAM1,EVENT_CODE=$(TRIG_EVENT)")
dbLoadRecords("db/tssPort.db", "P=SIM:CAM2:,PORT=CAM2,EVENT_CODE=$(TRIG_EVENT)")
dbLoadRecords("db/tssPort.db", "P=SIM:CAM3:,PORT=CAM3,EVENT_CODE=$(TRIG_EVENT2)")
dbLoadRecords("db/tssPort.db", "P=SIM:CAM4:,PORT=CAM4,EVENT_CODE=$(TRIG_EVENT2)")
dbLoadRecords("db/tssPort.db", "P=SIM:CAM5:,PORT=CAM5,EVENT_CODE=$(TRIG_EVENT)")
dbLoadRecords("db/tssSimCamera.db", "P=SIM:CAM1:,PORT=CAM1")
dbLoadRecords("db/tssSimCamera.db", "P=SIM:CAM2:,PORT=CAM2")
dbLoadRecords("db/tssSimCamera.db", "P=SIM:CAM3:,PORT=CAM3")
dbLoadRecords("db/tssSimCamera.db", "P=SIM:CAM4:,PORT=CAM4")
dbLoadRecords("db/tssSimCamera.db", "P=SIM:CAM5:,PORT=CAM5")
# Faults of the trigger path and load on the host (late captures, a held
# callback thread, busy processes).
dbLoadRecords("db/evrSimFaults.db", "P=SIM:")

iocInit

evrSimGenStart 360

# Every 3 s each camera prints "images, matched, invalid, mismatched, lost".
# tssSimCameraStatus 0 silences it, tssSimCameraStatus 1 brings it back;
# tssSimCameraSummary, tssReport and evrSimGenReport print the whole state.
