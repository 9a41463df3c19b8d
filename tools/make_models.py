#!/usr/bin/python3
"""Makes the page's MediaPipe files from the Apache-2.0 npm packages in pages/node_modules.

    make_models.py <node_modules folder> <output folder>

Writes <output>/mediapipe/: the vision WASM files (wasm/), the two selfie segmenters, and the
hand, face and pose landmarker bundles, with SOURCES.md naming where each came from. The work is
skipped when the inputs (this script and the packages' versions) are those of the last run.

The legacy packages ship bare TFLite models; MediaPipe Tasks wants each float input described by
normalisation metadata, and its landmarker bundles as stored ZIP files. The model files are
FlatBuffers: a new root table is written that refers into an untouched copy of the old file (its
offsets are relative, so they stay valid) and adds the metadata buffer, and for the face mesh
one PADV2 operator that widens its landmark output to what the face landmarker expects.
"""
import hashlib
import json
import os
import re
import shutil
import struct
import sys
import zipfile

import flatbuffers
from flatbuffers import number_types as N
from flatbuffers.table import Table

PACKAGES = {
    "tasks-vision": "1.2.3",
    "selfie_segmentation": "0.1.1675465747",
    "face_mesh": "0.4.1657299874",
    "hands": "0.4.1675469240",
    "pose": "0.5.1675469404",
}

# Input normalisation per model: (mean, std, width, height). Detectors of faces and poses take
# -1..1, everything else 0..1.
ZERO_ONE = (0.0, 255.0)
MINUS_ONE_ONE = (127.5, 127.5)

# --- reading a TFLite FlatBuffer ------------------------------------------------------------
# Slots of the TFLite schema: Model {version 0, operator_codes 1, subgraphs 2, description 3,
# buffers 4, metadata_buffer 5, metadata 6, signature_defs 7}; SubGraph {tensors 0, inputs 1,
# outputs 2, operators 3, name 4}; Tensor {shape 0, type 1, buffer 2, name 3}.


class Flat:
    """A read-only view of one table of a FlatBuffer."""

    def __init__(self, buf, pos):
        self.t = Table(buf, pos)

    @property
    def pos(self):
        return self.t.Pos

    def has(self, slot):
        return self.t.Offset(4 + 2 * slot) != 0

    def ref(self, slot):
        """Absolute position of the table, vector or string a field refers to."""
        o = self.t.Offset(4 + 2 * slot)
        return self.t.Indirect(self.t.Pos + o) if o else None

    def scalar(self, slot, flags, default=0):
        o = self.t.Offset(4 + 2 * slot)
        return self.t.Get(flags, self.t.Pos + o) if o else default

    def tables(self, slot):
        o = self.t.Offset(4 + 2 * slot)
        if not o:
            return []
        start, n = self.t.Vector(o), self.t.VectorLen(o)
        return [Flat(self.t.Bytes, self.t.Indirect(start + 4 * i)) for i in range(n)]

    def ints(self, slot):
        o = self.t.Offset(4 + 2 * slot)
        if not o:
            return []
        start, n = self.t.Vector(o), self.t.VectorLen(o)
        return list(struct.unpack_from(f"<{n}i", self.t.Bytes, start))


def metadata_names(model):
    return [bytes(Table.String(md.t, md.t.Offset(4) + md.pos)).decode() for md in model.tables(6) if md.has(0)]


def model_root(data):
    if data[4:8] != b"TFL3":
        raise SystemExit("not a TFLite model")
    return Flat(bytearray(data), struct.unpack_from("<I", data, 0)[0])


# --- writing ------------------------------------------------------------------------------


class Rewriter:
    """Builds a new model whose tables may point into an embedded copy of the old one."""

    def __init__(self, old):
        self.old = bytes(old)
        self.b = flatbuffers.Builder(len(old) + 65536)
        self.base = None

    def bytes_vector(self, data, align=16):
        b = self.b
        b.StartVector(1, len(data), align)
        b.head -= len(data)
        b.Bytes[b.head:b.head + len(data)] = data
        return b.EndVector()

    def embed_old(self):
        # Kept 16-byte aligned like every TFLite buffer, so the old file's alignment holds.
        self.base = self.bytes_vector(self.old) - 4

    def at(self, pos):
        """The builder offset of an absolute position inside the old model."""
        return self.base - pos

    def buffer(self, data):
        v = self.bytes_vector(data)
        self.b.StartObject(3)
        self.b.PrependUOffsetTRelativeSlot(0, v, 0)
        return self.b.EndObject()

    def table_vector(self, offsets):
        b = self.b
        b.StartVector(4, len(offsets), 4)
        for o in reversed(offsets):
            b.PrependUOffsetTRelative(o)
        return b.EndVector()

    def int_vector(self, values):
        b = self.b
        b.StartVector(4, len(values), 4)
        for v in reversed(values):
            b.PrependInt32(v)
        return b.EndVector()

    def float_vector(self, values):
        b = self.b
        b.StartVector(4, len(values), 4)
        for v in reversed(values):
            b.PrependFloat32(v)
        return b.EndVector()

    def metadata_record(self, buffer_index):
        name = self.b.CreateString("TFLITE_METADATA")
        self.b.StartObject(2)
        self.b.PrependUOffsetTRelativeSlot(0, name, 0)
        self.b.PrependUint32Slot(1, buffer_index, 0)
        return self.b.EndObject()

    def finish(self, root_fields):
        """Writes the Model table: slot -> builder offset (tables, vectors), slot 0 the version."""
        b = self.b
        b.StartObject(8)
        for slot, value in sorted(root_fields.items()):
            if slot == 0:
                b.PrependUint32Slot(0, value, 0)
            else:
                b.PrependUOffsetTRelativeSlot(slot, value, 0)
        b.Finish(b.EndObject(), file_identifier=b"TFL3")
        return bytes(b.Output())


def normalisation_metadata(mean, std, width, height, name):
    """The TFLite model metadata (identifier M001) of one RGB image input with mean and std."""
    b = flatbuffers.Builder(512)

    def floats(v):
        b.StartVector(4, 1, 4)
        b.PrependFloat32(v)
        return b.EndVector()

    means, stds = floats(mean), floats(std)
    b.StartObject(2)  # NormalizationOptions {mean, std}
    b.PrependUOffsetTRelativeSlot(0, means, 0)
    b.PrependUOffsetTRelativeSlot(1, stds, 0)
    norm = b.EndObject()
    b.StartObject(2)  # ProcessUnit {options_type = NormalizationOptions (1), options}
    b.PrependUint8Slot(0, 1, 0)
    b.PrependUOffsetTRelativeSlot(1, norm, 0)
    unit = b.EndObject()
    b.StartObject(2)  # ImageSize {width, height}
    b.PrependUint32Slot(0, width, 0)
    b.PrependUint32Slot(1, height, 0)
    size = b.EndObject()
    b.StartObject(2)  # ImageProperties {color_space = RGB (1), default_size}
    b.PrependInt8Slot(0, 1, 0)
    b.PrependUOffsetTRelativeSlot(1, size, 0)
    props = b.EndObject()
    b.StartObject(3)  # Content {content_properties_type = ImageProperties (2), content_properties}
    b.PrependUint8Slot(0, 2, 0)
    b.PrependUOffsetTRelativeSlot(1, props, 0)
    content = b.EndObject()
    b.StartVector(4, 1, 4)
    b.PrependUOffsetTRelative(unit)
    units = b.EndVector()
    tensor_name = b.CreateString("image")
    b.StartObject(7)  # TensorMetadata {name 0, content 3, process_units 4}
    b.PrependUOffsetTRelativeSlot(0, tensor_name, 0)
    b.PrependUOffsetTRelativeSlot(3, content, 0)
    b.PrependUOffsetTRelativeSlot(4, units, 0)
    tensor = b.EndObject()
    b.StartVector(4, 1, 4)
    b.PrependUOffsetTRelative(tensor)
    inputs = b.EndVector()
    b.StartObject(10)  # SubGraphMetadata {input_tensor_metadata 2}
    b.PrependUOffsetTRelativeSlot(2, inputs, 0)
    subgraph = b.EndObject()
    b.StartVector(4, 1, 4)
    b.PrependUOffsetTRelative(subgraph)
    subgraphs = b.EndVector()
    model_name = b.CreateString(name)
    licence = b.CreateString("Apache-2.0")
    parser = b.CreateString("1.0.0")
    b.StartObject(8)  # ModelMetadata {name 0, subgraph_metadata 3, license 5, min_parser_version 7}
    b.PrependUOffsetTRelativeSlot(0, model_name, 0)
    b.PrependUOffsetTRelativeSlot(3, subgraphs, 0)
    b.PrependUOffsetTRelativeSlot(5, licence, 0)
    b.PrependUOffsetTRelativeSlot(7, parser, 0)
    b.Finish(b.EndObject(), file_identifier=b"M001")
    return bytes(b.Output())


def with_metadata(data, norm, width, height, name, pad_output_to=None, pad_value=0.0):
    """The model with normalisation metadata; optionally output 0's last axis padded with pad_value."""
    m = model_root(data)
    if "TFLITE_METADATA" in metadata_names(m):
        raise SystemExit(f"{name}: already has model metadata")
    w = Rewriter(data)
    meta = normalisation_metadata(norm[0], norm[1], width, height, name)
    old_buffers = m.tables(4)
    extra_buffers = []
    fields = {0: m.scalar(0, N.Uint32Flags)}
    w.embed_old()

    if pad_output_to is not None:
        graph = m.tables(2)[0]
        tensors = graph.tables(0)
        outputs = graph.ints(2)
        shape = tensors[outputs[0]].ints(0)
        extra = pad_output_to - shape[-1]
        if extra <= 0:
            raise SystemExit(f"{name}: output already has {shape[-1]} values")
        paddings = [0, 0] * (len(shape) - 1) + [0, extra]
        extra_buffers.append(w.buffer(struct.pack(f"<{len(paddings)}i", *paddings)))
        pad_buffer = len(old_buffers)
        extra_buffers.append(w.buffer(struct.pack("<f", pad_value)))
        value_buffer = pad_buffer + 1
        b = w.b

        def tensor(dims, kind, buffer, label):
            """Tensor {shape 0, type 1 (INT32 = 2, FLOAT32 = 0), buffer 2, name 3}."""
            t_shape, t_name = w.int_vector(dims), b.CreateString(label)
            b.StartObject(10)
            b.PrependUOffsetTRelativeSlot(0, t_shape, 0)
            b.PrependInt8Slot(1, kind, 0)
            if buffer is not None:
                b.PrependUint32Slot(2, buffer, 0)
            b.PrependUOffsetTRelativeSlot(3, t_name, 0)
            return b.EndObject()

        pad_tensor = tensor([len(shape), 2], 2, pad_buffer, "output_paddings")
        value_tensor = tensor([1], 0, value_buffer, "output_padding_value")
        out_tensor = tensor(shape[:-1] + [pad_output_to], 0, None, "padded_landmarks")
        pad_index, value_index, out_index = len(tensors), len(tensors) + 1, len(tensors) + 2
        tensor_vec = w.table_vector([w.at(t.pos) for t in tensors] + [pad_tensor, value_tensor, out_tensor])
        codes = m.tables(1)
        # OperatorCode {deprecated_builtin_code 0, version 2, builtin_code 3}; PADV2 is 60
        b.StartObject(4)
        b.PrependInt8Slot(0, 60, 0)
        b.PrependInt32Slot(2, 1, 0)
        b.PrependInt32Slot(3, 60, 0)
        pad_code = b.EndObject()
        fields[1] = w.table_vector([w.at(c.pos) for c in codes] + [pad_code])
        op_in, op_out = w.int_vector([outputs[0], pad_index, value_index]), w.int_vector([out_index])
        b.StartObject(9)  # Operator {opcode_index 0, inputs 1, outputs 2}
        b.PrependUint32Slot(0, len(codes), 0)
        b.PrependUOffsetTRelativeSlot(1, op_in, 0)
        b.PrependUOffsetTRelativeSlot(2, op_out, 0)
        pad_op = b.EndObject()
        op_vec = w.table_vector([w.at(o.pos) for o in graph.tables(3)] + [pad_op])
        out_vec = w.int_vector([out_index] + outputs[1:])
        b.StartObject(5)
        b.PrependUOffsetTRelativeSlot(0, tensor_vec, 0)
        b.PrependUOffsetTRelativeSlot(1, w.at(graph.ref(1)), 0)
        b.PrependUOffsetTRelativeSlot(2, out_vec, 0)
        b.PrependUOffsetTRelativeSlot(3, op_vec, 0)
        if graph.has(4):
            b.PrependUOffsetTRelativeSlot(4, w.at(graph.ref(4)), 0)
        new_graph = b.EndObject()
        fields[2] = w.table_vector([new_graph] + [w.at(g.pos) for g in m.tables(2)[1:]])

    meta_index = len(old_buffers) + len(extra_buffers)
    extra_buffers.append(w.buffer(meta))
    fields[4] = w.table_vector([w.at(t.pos) for t in old_buffers] + extra_buffers)
    fields[6] = w.table_vector([w.at(t.pos) for t in m.tables(6)] + [w.metadata_record(meta_index)])
    for slot in (1, 2, 3, 5, 7):
        if slot not in fields and m.has(slot):
            fields[slot] = w.at(m.ref(slot))
    return w.finish(fields)


def describe(data):
    """Input and output shapes and the metadata names, to check a written model."""
    m = model_root(data)
    graph = m.tables(2)[0]
    tensors = graph.tables(0)
    return {
        "inputs": [tensors[i].ints(0) for i in graph.ints(1)],
        "outputs": [tensors[i].ints(0) for i in graph.ints(2)],
        "metadata": metadata_names(m),
    }


# --- bundles --------------------------------------------------------------------------------


def write_task(path, members):
    """A landmarker bundle: a ZIP of stored members whose data starts on 64-byte boundaries,
    so the runtime can use the models where they lie."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for name, data in members:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_STORED
            header_end = z.fp.tell() + 30 + len(name.encode()) + 4
            pad = -header_end % 64
            # An extra field of our own id whose size fills the gap.
            info.extra = struct.pack("<HH", 0xB15C, pad) + b"\0" * pad
            z.writestr(info, data)
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            start = info.header_offset + 30 + len(info.filename.encode()) + len(info.extra)
            if start % 64:
                raise SystemExit(f"{path}: {info.filename} is not 64-byte aligned")


# --- the step -------------------------------------------------------------------------------


def packed_assets(pkg_dir, pkg):
    """The files inside a legacy package's *_packed_assets.data, by base name."""
    loader = open(os.path.join(pkg_dir, f"{pkg}_solution_packed_assets_loader.js")).read()
    data = open(os.path.join(pkg_dir, f"{pkg}_solution_packed_assets.data"), "rb").read()
    out = {}
    for m in re.finditer(r'"filename": "([^"]+)", "start": (\d+), "end": (\d+)', loader):
        start, end = int(m.group(2)), int(m.group(3))
        if not 0 <= start <= end <= len(data):
            raise SystemExit(f"{pkg}: packed asset {m.group(1)} lies outside the data file")
        out[os.path.basename(m.group(1))] = data[start:end]
    return out


def fingerprint(node_modules):
    h = hashlib.sha256(open(__file__, "rb").read())
    for pkg in PACKAGES:
        h.update(open(os.path.join(node_modules, "@mediapipe", pkg, "package.json"), "rb").read())
    return h.hexdigest()


SOURCES = """# Where these files come from

Made by tools/make_models.py from npm packages, all under the Apache License 2.0
(https://www.apache.org/licenses/LICENSE-2.0), copyright Google LLC.

| file | made from | package |
|---|---|---|
| wasm/vision_wasm_internal.{js,wasm}, wasm/vision_wasm_module_internal.{js,wasm} | copied | @mediapipe/tasks-vision@1.2.3 |
| selfie_segmenter.tflite | selfie_segmentation.tflite + input normalisation metadata | @mediapipe/selfie_segmentation@0.1.1675465747 |
| selfie_segmenter_landscape.tflite | selfie_segmentation_landscape.tflite + metadata | @mediapipe/selfie_segmentation@0.1.1675465747 |
| hand_landmarker.task | palm_detection_full.tflite (from hands_solution_packed_assets.data) as hand_detector.tflite, hand_landmark_full.tflite as hand_landmarks_detector.tflite, both + metadata | @mediapipe/hands@0.4.1675469240 |
| face_landmarker.task | face_detection_short_range.tflite as face_detector.tflite, face_landmark.tflite with its landmark output padded from 1404 to 1434 values (with 96, the middle of its 192x192 input) as face_landmarks_detector.tflite, geometry_pipeline_metadata_landmarks.binarypb (all from face_mesh_solution_packed_assets.data) | @mediapipe/face_mesh@0.4.1657299874 |
| pose_landmarker_lite.task | pose_detection.tflite (from pose_solution_packed_assets.data) as pose_detector.tflite, pose_landmark_lite.tflite as pose_landmarks_detector.tflite, both + metadata | @mediapipe/pose@0.5.1675469404 |

The face landmarker's points 468-477 (the irises) are padding at the middle of the face's crop: the
face model has 468 points. The video mode's crop for the next picture is the box around all points,
which padding at the crop's corner would stretch until the face is lost.
Not made here: selfie_multiclass_256x256.tflite (the "best" level) and face_blendshapes.tflite;
no package here ships them.
"""


def make(node_modules, out):
    mp = os.path.join(node_modules, "@mediapipe")
    for pkg, version in PACKAGES.items():
        manifest = os.path.join(mp, pkg, "package.json")
        if not os.path.exists(manifest):
            raise SystemExit(f"@mediapipe/{pkg} is not installed in {node_modules}: install the page packages first")
        got = json.load(open(manifest))["version"]
        if got != version:
            raise SystemExit(f"@mediapipe/{pkg} is {got}, the models are made from {version}")
    stamp = os.path.join(out, "mediapipe.stamp")
    wanted = fingerprint(node_modules)
    if os.path.exists(stamp) and open(stamp).read() == wanted:
        return False

    dest = os.path.join(out, "mediapipe")
    work = dest + ".new"
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "wasm"))
    for name in ("vision_wasm_internal.js", "vision_wasm_internal.wasm",
                 "vision_wasm_module_internal.js", "vision_wasm_module_internal.wasm"):
        shutil.copyfile(os.path.join(mp, "tasks-vision", "wasm", name), os.path.join(work, "wasm", name))

    def read(pkg, name):
        return open(os.path.join(mp, pkg, name), "rb").read()

    def put(name, data):
        open(os.path.join(work, name), "wb").write(data)

    for src, dst, size in (("selfie_segmentation.tflite", "selfie_segmenter.tflite", (256, 256)),
                           ("selfie_segmentation_landscape.tflite", "selfie_segmenter_landscape.tflite", (256, 144))):
        put(dst, with_metadata(read("selfie_segmentation", src), ZERO_ONE, *size, dst))

    hands = packed_assets(os.path.join(mp, "hands"), "hands")
    write_task(os.path.join(work, "hand_landmarker.task"), [
        ("hand_detector.tflite", with_metadata(hands["palm_detection_full.tflite"], ZERO_ONE, 192, 192, "hand_detector")),
        ("hand_landmarks_detector.tflite",
         with_metadata(read("hands", "hand_landmark_full.tflite"), ZERO_ONE, 224, 224, "hand_landmarks_detector")),
    ])

    face = packed_assets(os.path.join(mp, "face_mesh"), "face_mesh")
    write_task(os.path.join(work, "face_landmarker.task"), [
        ("face_detector.tflite",
         with_metadata(face["face_detection_short_range.tflite"], MINUS_ONE_ONE, 128, 128, "face_detector")),
        ("face_landmarks_detector.tflite",
         with_metadata(face["face_landmark.tflite"], ZERO_ONE, 192, 192, "face_landmarks_detector",
                       pad_output_to=1434, pad_value=96.0)),
        ("geometry_pipeline_metadata_landmarks.binarypb", face["geometry_pipeline_metadata_landmarks.binarypb"]),
    ])

    pose = packed_assets(os.path.join(mp, "pose"), "pose")
    write_task(os.path.join(work, "pose_landmarker_lite.task"), [
        ("pose_detector.tflite", with_metadata(pose["pose_detection.tflite"], MINUS_ONE_ONE, 224, 224, "pose_detector")),
        ("pose_landmarks_detector.tflite",
         with_metadata(read("pose", "pose_landmark_lite.tflite"), ZERO_ONE, 256, 256, "pose_landmarks_detector")),
    ])
    put("SOURCES.md", SOURCES.encode())

    shutil.rmtree(dest, ignore_errors=True)
    os.replace(work, dest)
    open(stamp, "w").write(wanted)
    return True


def main(argv):
    if len(argv) == 3 and argv[1] == "describe":
        print(json.dumps(describe(open(argv[2], "rb").read())))
        return
    if len(argv) != 3:
        raise SystemExit(__doc__)
    os.makedirs(argv[2], exist_ok=True)
    made = make(argv[1], argv[2])
    print("models made" if made else "models up to date")


if __name__ == "__main__":
    main(sys.argv)
