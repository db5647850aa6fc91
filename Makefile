# Makefile at top of application tree
TOP = .
include $(TOP)/configure/CONFIG

DIRS += configure

# Header-only pieces shared by the stand-ins and their tests; built always,
# whether or not an ASYN is configured.
DIRS += commonApp

# The in-tree asyn-compatible layer stands in for asyn only when
# configure/RELEASE(.local) names no ASYN.
ifndef ASYN
DIRS += asynCompatApp
endif

# Platform stand-ins: event-receiver timing, performance measurement, a
# simulated camera port driver.
DIRS += evrSimApp
DIRS += perfMeasureApp
DIRS += simDetectorApp

# The module itself (library ruvidarIraveDadori, its databases and tests).
DIRS += timeStampSourceLibApp

# The simulated IOC and its boot directory.
DIRS += tssSimIocApp
DIRS += iocBoot

# The fault campaign against the demo IOC's configuration (in-process; it
# needs the module, the stand-ins and their databases, not the IOC), in a
# directory of its own so that its tests run beside the end-to-end test.
DIRS += campaignApp

# Benchmarks (built, never timed by the tests). Not in sanitizer builds: the
# benchmark counts allocations by replacing malloc, as the sanitizers do.
ifeq ($(SANITIZE),)
DIRS += bench
endif

$(foreach dir, $(filter-out configure, $(DIRS)), \
    $(eval $(dir)_DEPEND_DIRS += configure))

asynCompatApp_DEPEND_DIRS += commonApp
evrSimApp_DEPEND_DIRS += commonApp
perfMeasureApp_DEPEND_DIRS += commonApp
simDetectorApp_DEPEND_DIRS += commonApp
timeStampSourceLibApp_DEPEND_DIRS += commonApp
simDetectorApp_DEPEND_DIRS += $(filter asynCompatApp, $(DIRS)) evrSimApp
timeStampSourceLibApp_DEPEND_DIRS += $(filter asynCompatApp, $(DIRS)) \
    evrSimApp perfMeasureApp simDetectorApp
tssSimIocApp_DEPEND_DIRS += timeStampSourceLibApp
iocBoot_DEPEND_DIRS += tssSimIocApp
campaignApp_DEPEND_DIRS += timeStampSourceLibApp
bench_DEPEND_DIRS += tssSimIocApp

include $(TOP)/configure/RULES_TOP
