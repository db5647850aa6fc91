#!../../../bin/linux-x86_64/tssSimIoc
# The simulated IOC driven by hand, with the timing generator stopped: every
# control of the stand-ins, one step at a time. Run it from this directory:
#   ../../bin/linux-x86_64/tssSimIoc stManual.cmd

< envPaths
cd "${TOP}"

dbLoadDatabase("dbd/tssSimIoc.dbd")
tssSimIoc_registerRecordDeviceDriver(pdbbase)

# Two cameras: one on the direct source, one on the pipelined source.
tssSimCameraConfig("CAMD")
tssSimCameraConfig("CAMP")
registerUserTimeStampSource("CAMD", "DiraVarorIdovod")
registerUserTimeStampSource("CAMP", "PipelinedTimeStampSource")

dbLoadRecords("db/tssPipeline.db", "P=MAN:,TRIG_EVENT=40")
dbLoadRecords("testbed/iocBoot/iocTssSim/evrTrigger.db")
dbLoadRecords("db/tssPort.db", "P=MAN:CAMD:,PORT=CAMD,EVENT_CODE=40")
dbLoadRecords("db/tssPort.db", "P=MAN:CAMP:,PORT=CAMP,EVENT_CODE=40")
iocInit

# The event receiver by hand: ticks, the current pulse (time slot 3 in word
# 3), and event 40 at pulse ID 16.
evrSimSetTicks 4294967295
evrSimSetCurrent 1000 0x10064 0x60000000
evrSimSetEvent 40 1000 0x20010 0
evrSimReport

# The direct source hands back the event's time stamp.
tssSimCameraImage CAMD 1

# The pipelined source: acquisition on, one trigger captured at 1000 us on
# the manual clock, its image 5000.5 us later.
dbpf MAN:TSS:Acquisition 1
perfMeasureSetClock 1000
dbpf MAN:TSS:Capture.PROC 1
perfMeasureSetClock 6000.5
tssSimCameraImage CAMP 1
perfMeasureReport ImageAcquisition-0
perfMeasureSetClock -1

# The next image finds the ring empty: the event's own time stamp with the
# pulse ID marked invalid. Its capture is still to come while the trigger
# runs, and would go to the image after it: the pipeline resynchronises
# (trigger off until MAN:TSS:Restart brings it back).
tssSimCameraImage CAMP 1

listUserTimeStampSource CAMP
tssReport
