#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The yardstick for veltra-exchange-bench: a pyserial host (Debian's
# python3-serial) making the same data exchanges with the same instant
# simulated device: purge the input, write the packet, read its two answer
# bytes. Prints the median and 99th percentile of one exchange.
#
#   python3 bench/pyserial_exchange.py [EXCHANGES [BOOTSIM]]
import statistics
import subprocess
import sys
import time

import serial

count = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
sim = sys.argv[2] if len(sys.argv) > 2 else "build/default/sim/veltra-bootsim"
image = "resources/picprog.hex"

packets = []
for line in open(image):
    line = line.strip()
    if len(line) < 11 or line[7:9] != "00":
        continue
    data = bytes.fromhex(line[9:-2])
    word = int(line[3:7], 16) // 2
    if word >= 0x2000:
        continue
    body = bytearray()
    for k in range(0, len(data) - 1, 2):
        body += bytes([data[k + 1], data[k]])
    packets.append(bytes([0xE3, word >> 8, word & 0xFF, len(data), sum(data) & 0xFF]) + body)

device = subprocess.Popen([sim, "--timeout-s", "600", "--write-times", "instant"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
first = device.stdout.readline()
port = first.split("PORT ", 1)[1].strip()
line = serial.Serial(port, 19200, timeout=1.2, inter_byte_timeout=0.05)
micros = []
bad = 0
for i in range(count):
    packet = packets[i % len(packets)]
    start = time.perf_counter()
    line.reset_input_buffer()
    line.write(packet)
    answer = line.read(2)
    micros.append((time.perf_counter() - start) * 1e6)
    bad += answer != b"\xe7\xe4"
line.close()
device.terminate()
device.wait()
micros.sort()
print("pyserial host (reset_input_buffer, write, read)  %d exchanges: median %6.1f us, "
      "99th percentile %7.1f us%s" % (count, statistics.median(micros),
                                      micros[int(0.99 * (len(micros) - 1))],
                                      ", %d wrong answers" % bad if bad else ""))
sys.exit(1 if bad else 0)
