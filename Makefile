PRESET ?= release

.PHONY: all build run cluster test bench fuzz clean

all: build

build:
	@scripts/install-deps.sh
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET)
	@mkdir -p bin && cp build/$(PRESET)/cmd/app/velnorik bin/velnorik

run: build
	@scripts/run.sh

cluster: build
	@scripts/cluster.sh start

test:
	@scripts/test.sh $(PRESET)

bench:
	@scripts/bench.sh

fuzz:
	@scripts/fuzz.sh

clean:
	rm -rf build bin
