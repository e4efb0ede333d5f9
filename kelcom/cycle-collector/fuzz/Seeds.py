# Seeds of the cycle-collector fuzzer. Graphs: node count, then {kind, a, b} records (edge, held,
# purple again, double edge).
import sys

graphs = {
    "two-cycle.bin": bytes([2, 0, 0, 1, 0, 1, 0]),
    "held-chain.bin": bytes([4, 0, 0, 1, 0, 1, 2, 0, 2, 3, 3, 3, 2, 1, 0, 0]),
}
for name, body in graphs.items():
    open(f"{sys.argv[1]}/fuzz_cycle_collector/{name}", "wb").write(body)
