"""Writes the small ONNX models the tavorin-dml tests and benchmark serve.

    make_models.py OUTDIR

mul_add.onnx     x: float[1,882] -> y = x * 2 + 0.5, float[1,882]
dynamic.onnx     x: float[N,882] (first dimension not fixed) -> x + 1
int64_input.onnx x: int64[1,882] -> float(x) + 1, float[1,882]
no_shape.onnx    x: float, declared without a shape (unknown rank) -> reshaped to float[1,882]
scalar.onnx      x: float[] (rank 0) -> x + 1, float[]
bench_conv.onnx  x: float[1,882] -> 3x3 convolutions over two 21x21 planes -> float[1,882]
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
COUNT = 882


def save(graph, path, check=True):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    # An IR version every supported runtime reads.
    model.ir_version = 7
    if check:
        onnx.checker.check_model(model)
    onnx.save(model, path)


def const(name, values):
    return numpy_helper.from_array(np.asarray(values, dtype=np.float32), name)


def mul_add():
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, COUNT])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, COUNT])
    nodes = [helper.make_node("Mul", ["x", "two"], ["doubled"]),
             helper.make_node("Add", ["doubled", "half"], ["y"])]
    return helper.make_graph(nodes, "mul_add", [x], [y], [const("two", [2.0]), const("half", [0.5])])


def dynamic():
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", COUNT])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", COUNT])
    nodes = [helper.make_node("Add", ["x", "one"], ["y"])]
    return helper.make_graph(nodes, "dynamic", [x], [y], [const("one", [1.0])])


def int64_input():
    x = helper.make_tensor_value_info("x", TensorProto.INT64, [1, COUNT])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, COUNT])
    nodes = [helper.make_node("Cast", ["x"], ["xf"], to=TensorProto.FLOAT),
             helper.make_node("Add", ["xf", "one"], ["y"])]
    return helper.make_graph(nodes, "int64_input", [x], [y], [const("one", [1.0])])


def no_shape():
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, None)
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, COUNT])
    nodes = [helper.make_node("Reshape", ["x", "flat"], ["y"])]
    flat = numpy_helper.from_array(np.array([1, COUNT], dtype=np.int64), "flat")
    return helper.make_graph(nodes, "no_shape", [x], [y], [flat])


def scalar():
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [])
    nodes = [helper.make_node("Add", ["x", "one"], ["y"])]
    return helper.make_graph(nodes, "scalar", [x], [y], [const("one", 1.0)])


def bench_conv(channels=64, layers=6):
    """A small network with a few milliseconds of work per request: the 882
    floats as two 21x21 planes through 3x3 convolutions and back."""
    rng = np.random.default_rng(7)
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, COUNT])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, COUNT])
    init = [numpy_helper.from_array(np.array([1, 2, 21, 21], dtype=np.int64), "planes"),
            numpy_helper.from_array(np.array([1, COUNT], dtype=np.int64), "flat")]
    nodes = [helper.make_node("Reshape", ["x", "planes"], ["a0"])]
    widths = [2] + [channels] * (layers + 1) + [2]
    for i in range(len(widths) - 1):
        w = rng.standard_normal((widths[i + 1], widths[i], 3, 3)).astype(np.float32) / np.sqrt(9 * widths[i])
        init.append(const(f"w{i}", w))
        nodes.append(helper.make_node("Conv", [f"a{i}", f"w{i}"], [f"c{i}"], pads=[1, 1, 1, 1]))
        nodes.append(helper.make_node("Relu", [f"c{i}"], [f"a{i + 1}"]))
    nodes.append(helper.make_node("Reshape", [f"a{len(widths) - 1}", "flat"], ["y"]))
    return helper.make_graph(nodes, "bench_conv", [x], [y], init)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, build in [("mul_add", mul_add), ("dynamic", dynamic), ("int64_input", int64_input),
                        ("scalar", scalar), ("bench_conv", bench_conv)]:
        save(build(), os.path.join(out, name + ".onnx"))
    # The ONNX checker insists on a shape for every graph input; the runtime
    # does not, and that is what this model is for.
    save(no_shape(), os.path.join(out, "no_shape.onnx"), check=False)


if __name__ == "__main__":
    main()
