# Makefile at top of application tree
#
# The module is configure/ and timeStampSourceLibApp/ (library, databases,
# tests): what a site copies into its support tree. Everything under testbed/
# stands in for a facility or drives the module without one: the stand-ins of
# asyn, the timing and the measurement libraries and a camera, the demo IOC,
# the fault campaign, the benchmark and the fuzz targets.
TOP = .
include $(TOP)/configure/CONFIG

DIRS += configure

# The in-tree asyn-compatible layer stands in for asyn only when
# configure/RELEASE(.local) names no ASYN.
ifeq ($(strip $(ASYN)),)
DIRS += testbed/asynCompatApp
endif

# Platform stand-ins, each only where configure/RELEASE(.local) names no
# library of the site in its place (configure/CONFIG_PLATFORM):
# event-receiver timing, performance measurement.
ifeq ($(TSS_EVR_STANDIN),YES)
DIRS += testbed/evrSimApp
endif
ifeq ($(TSS_PERF_STANDIN),YES)
DIRS += testbed/perfMeasureApp
endif

# The module itself (library ruvidarIraveDadori, its databases and tests).
DIRS += timeStampSourceLibApp

# What drives the stand-ins: the simulated camera, the simulated IOC and its
# boot directory, and the benchmarks (built, never timed by the tests; not in
# sanitizer builds: the benchmark counts allocations by replacing malloc, as
# the sanitizers do).
ifeq ($(TSS_STANDINS),YES)
DIRS += testbed/tssSimCameraApp
DIRS += testbed/tssSimIocApp
DIRS += testbed/iocBoot

# The fault campaign against the demo IOC's configuration (in-process; it
# needs the module, the stand-ins and their databases, not the IOC). Its
# tests run once every other directory's are done (below).
DIRS += testbed/campaignApp

# The operator fuzzer's Channel Access client (tools/fuzz-operator).
DIRS += testbed/operatorFuzzApp

ifeq ($(SANITIZE),)
DIRS += testbed/bench
endif

# libFuzzer targets, built with clang only when asked (make FUZZ=YES, or
# tools/fuzz); a plain build and runtests never enter the directory.
ifeq ($(FUZZ),YES)
DIRS += testbed/fuzz
endif
endif

# Cleaning goes into every directory, whatever is configured now: one left
# out since the tree was built would keep its build products.
# A site's tree that copied the module without testbed/ cleans what it has.
ifneq ($(TSS_CLEANING),)
DIRS := configure timeStampSourceLibApp $(patsubst %/Makefile,%,$(wildcard \
    $(addprefix testbed/, $(addsuffix /Makefile, asynCompatApp evrSimApp \
    perfMeasureApp tssSimCameraApp tssSimIocApp iocBoot campaignApp operatorFuzzApp bench fuzz))))
else
TSS_MISSING_DIRS = $(filter-out $(patsubst %/Makefile,%,$(wildcard \
    $(addsuffix /Makefile,$(DIRS)))),$(DIRS))
ifneq ($(strip $(TSS_MISSING_DIRS)),)
$(error This tree has no $(TSS_MISSING_DIRS): a copy of the module alone needs \
    ASYN, and the site's timing and measurement libraries (EVR_TIMING_LIBS, \
    PERF_MEASURE_LIBS), named in configure/RELEASE.local)
endif
endif

$(foreach dir, $(filter-out configure, $(DIRS)), \
    $(eval $(dir)_DEPEND_DIRS += configure))

ASYN_DIRS = $(filter testbed/asynCompatApp, $(DIRS))
STANDIN_LIB_DIRS = $(filter testbed/evrSimApp testbed/perfMeasureApp, $(DIRS))
testbed/tssSimCameraApp_DEPEND_DIRS += $(ASYN_DIRS) testbed/evrSimApp
timeStampSourceLibApp_DEPEND_DIRS += $(ASYN_DIRS) $(STANDIN_LIB_DIRS)
# The module's tests that drive the stand-ins use the simulated camera.
timeStampSourceLibApp_DEPEND_DIRS += $(filter testbed/tssSimCameraApp, $(DIRS))
testbed/tssSimIocApp_DEPEND_DIRS += timeStampSourceLibApp testbed/tssSimCameraApp
testbed/iocBoot_DEPEND_DIRS += testbed/tssSimIocApp
testbed/campaignApp_DEPEND_DIRS += timeStampSourceLibApp testbed/tssSimCameraApp
testbed/bench_DEPEND_DIRS += timeStampSourceLibApp
testbed/fuzz_DEPEND_DIRS += timeStampSourceLibApp

# The operator screens (timeStampSourceLibApp/op) go with the rest of the install.
UNINSTALL_DIRS += $(INSTALL_LOCATION)/op

include $(TOP)/configure/RULES_TOP

# The campaign holds the IOC to real-time bounds on the host's first two
# cores: beside it, the end-to-end tests' IOC would take those cores from
# it, and its load faults would take them from that IOC. Its tests run
# alone, once the others are done.
TSS_CAMPAIGN_AFTER = $(filter-out configure testbed/campaignApp, $(DIRS))
ifneq ($(filter testbed/campaignApp, $(DIRS)),)
$(foreach action, runtests tapfiles, \
    $(eval testbed/campaignApp$(DIVIDER)$(action) : \
        $(addsuffix $(DIVIDER)$(action), $(TSS_CAMPAIGN_AFTER))))
endif
