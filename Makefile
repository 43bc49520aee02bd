# make run  : install what is missing, build the program (not the tests), start Sorvanel
# make test : install what is missing, build everything, run every test
# make package : install what is missing, build, make the portable archive and the Debian
#                package in $(BUILD)/packages
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test setup configure build package bench clean

# The executable with what it runs with: its window module, resources and the engine beside it.
run: setup configure
	cmake --build $(BUILD) -j $(JOBS) --target sorvanel
	./$(BUILD)/sorvanel

test: setup build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

setup:
	bash scripts/setup.sh

configure:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

package: setup build
	cmake --build $(BUILD) --target sorvanel_package

bench: setup build
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b || exit 1; done

clean:
	rm -rf $(BUILD)
