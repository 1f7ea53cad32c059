PRESET ?= release

.PHONY: all build run cluster test bench fuzz lint clean

all: build

# Only the server; the tests are built by make test. The new binary takes
# the place of the old one by a rename, so a running server keeps its file.
build:
	@scripts/install-deps.sh
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET) --target velnorik
	@mkdir -p bin && cp build/$(PRESET)/cmd/app/velnorik bin/.velnorik.new && mv -f bin/.velnorik.new bin/velnorik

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

lint:
	@scripts/lint.sh

clean:
	rm -rf build bin
