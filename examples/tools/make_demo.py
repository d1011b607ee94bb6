#!/usr/bin/env python3
"""Writes the demo project's files (examples/demo) byte for byte from the file layouts.

Kept independent of the gateway's own writer so the demo also checks the reader.
Run: python3 examples/tools/make_demo.py [home-dir]   (default: examples/demo)
"""
import os
import struct
import sys

GUID = "3F2A9C1E-5B7D-4E20-9A61-0C4D8E2F7B13"
# The simulation server's DA class id, beside its ProgID: a remote node takes only the CLSID.
SIM_DA_CLSID = "{4B455349-4D00-4441-8B5E-53494D000001}"
CRLF = "\r\n"


def xml_file(path, declaration, lines):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write((declaration + CRLF.join(lines) + CRLF).encode("gbk"))


class Archive:
    def __init__(self):
        self.b = bytearray()

    def u8(self, v):
        self.b += struct.pack("<B", v)

    def u16(self, v):
        self.b += struct.pack("<H", v)

    def i32(self, v):
        self.b += struct.pack("<i", v)

    def f32(self, v):
        self.b += struct.pack("<f", v)

    def s(self, text):
        raw = text.encode("gbk")
        self.u16(len(raw))
        self.b += raw


# VARTYPEs asked of the server.
VT_I4, VT_R4, VT_R8, VT_BSTR, VT_BOOL, VT_I8 = 3, 4, 5, 8, 11, 20
ACTIVE, WRITABLE, MAPPED = 1, 2, 4

# (name, description, item id, VARTYPE, point kind, writable, (function, address, encoding, bit/count, unit))
GROUPS = [
    ("Boiler", "锅炉", [
        ("Temperature", "锅炉温度", "Plant.Boiler.Temperature", VT_R8, 1, False, (3, 0, 17, 0, 1)),
        ("Pressure", "锅炉压力", "Plant.Boiler.Pressure", VT_R4, 1, False, (3, 4, 13, 0, 1)),
    ]),
    ("Process", "过程数据", [
        ("Counter", "", "Plant.Counter", VT_I4, 1, False, (4, 0, 6, 0, 1)),
        ("Energy", "", "Plant.Energy", VT_I8, 1, False, (4, 2, 18, 0, 1)),
        ("Status", "", "Plant.Status", VT_BSTR, 5, False, (3, 10, 20, 8, 1)),
        ("Running", "泵运行", "Plant.Pump.Running", VT_BOOL, 2, False, (1, 0, 1, 0, 1)),
        ("RunningBit", "", "Plant.Pump.Running", VT_BOOL, 2, False, (3, 30, 0, 0, 1)),
        ("Setpoint", "设定值", "Plant.Setpoint", VT_R8, 1, True, (3, 20, 16, 0, 1)),
    ]),
]


def device_record():
    a = Archive()
    a.i32(0)
    a.s("Demo"); a.s("模拟服务器演示"); a.i32(1); a.s(GUID); a.s("")
    a.i32(0); a.s(""); a.s(""); a.s("")
    a.s("Kestrel.Sim.1"); a.s(SIM_DA_CLSID); a.s(""); a.s("")
    for v in (0, 60, 0, 0, 0):
        a.i32(v)
    a.s("")
    for v in (1, 0, 300):
        a.i32(v)
    a.u16(0)
    a.i32(len(GROUPS))
    for gname, gdesc, tags in GROUPS:
        a.u8(0); a.s(gname); a.s(gdesc)
        a.i32(0x23); a.i32(1000); a.i32(0); a.f32(0.0); a.i32(300)
        a.s(""); a.s(""); a.u16(0)
        a.i32(len(tags))
        for name, desc, item, vt, kind, writable, mb in tags:
            a.u8(0); a.s(name); a.s(desc)
            a.i32(ACTIVE | MAPPED | (WRITABLE if writable else 0)); a.i32(kind)
            a.s(""); a.s(item); a.u16(vt); a.u16(3 if writable else 1)
            a.u16(0); a.s(""); a.u16(0)
            for v in mb + (0,):
                a.u16(v)
    return bytes(a.b)


def main():
    home = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "demo")
    project = os.path.join(home, "xoproject")
    xml_file(os.path.join(home, "kestrel.xml"), '<?xml version="1.0" encoding="GB2312"?> \r\n',
             ['<root time="1700000000">', '<rmservo port="9210"/>', "</root>"])
    gbk = '<?xml version="1.0" encoding="GBK"?>\r\n'
    xml_file(os.path.join(project, "ks_opc.xml"), gbk, [
        '<root dbver="1">', "<rx>", f'<device guid="{GUID}" path="Demo"/>', "</rx>", "<tx>",
        '<ch drv="1" name="md" desc="" cflg="1" pflg="0" port="1502" bind=""/>',
        '<ch drv="2" name="http" desc="" cflg="1" pflg="1" addr="" port="8080" url=""/>',
        "</tx>", "</root>"])
    xml_file(os.path.join(project, "Demo", "_inf.xml"), gbk, [
        "<root>",
        '<param name="Demo" desc="模拟服务器演示" flag="1" tbias="0" node="" node_diffuser="0" '
        'node_account="" node_psw="" node_domain="" da_progid="Kestrel.Sim.1" '
        f'da_clsid="{SIM_DA_CLSID}" ae_progid="" ae_clsid=""/>',
        "</root>"])
    with open(os.path.join(project, "Demo", "db.oix"), "wb") as f:
        f.write(device_record())


if __name__ == "__main__":
    main()
