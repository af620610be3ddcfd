"""Modbus server for the tests: pymodbus over TCP or over TLS (MBAP framing), on 127.0.0.1 and a free port.

Prints "port N" once listening; logs every read it serves to --log as "read <fc> <address> <count>".
Memory: holding register i holds i, input register i holds 1000 + i, coil i is i odd, discrete input i is
i divisible by 3; addresses from 2000 on are illegal.
"""

import argparse
import asyncio
import signal
import ssl
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer, ModbusTlsServer
from pymodbus.transaction import ModbusSocketFramer

SIZE = 2000


class LoggingContext(ModbusSlaveContext):
    def __init__(self, log, **kwargs):
        super().__init__(**kwargs)
        self.log = log

    def getValues(self, fc_as_hex, address, count=1):
        self.log.write(f"read {fc_as_hex} {address} {count}\n")
        self.log.flush()
        return super().getValues(fc_as_hex, address, count)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    log = open(args.log, "a", encoding="ascii")
    store = LoggingContext(
        log,
        hr=ModbusSequentialDataBlock(0, list(range(SIZE))),
        ir=ModbusSequentialDataBlock(0, [1000 + i for i in range(SIZE)]),
        co=ModbusSequentialDataBlock(0, [i % 2 == 1 for i in range(SIZE)]),
        di=ModbusSequentialDataBlock(0, [i % 3 == 0 for i in range(SIZE)]),
        zero_mode=True,
    )
    context = ModbusServerContext(slaves=store, single=True)
    address = ("127.0.0.1", 0)
    if args.cert:
        sslctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        sslctx.load_cert_chain(certfile=args.cert, keyfile=args.key)
        server = ModbusTlsServer(context, framer=ModbusSocketFramer, sslctx=sslctx, address=address)
    else:
        server = ModbusTcpServer(context, framer=ModbusSocketFramer, address=address)
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    port = server.server.sockets[0].getsockname()[1]
    sys.stdout.write(f"port {port}\n")
    sys.stdout.flush()
    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, stop.set_result, None)
    await stop
    await server.shutdown()
    task.cancel()


asyncio.run(main())
