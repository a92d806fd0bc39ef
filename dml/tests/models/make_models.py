"""Writes the small ONNX models the tavorin-dml tests and benchmark serve.

    make_models.py OUTDIR

mul_add.onnx     x: float[1,882] -> y = x * 2 + 0.5, float[1,882]
dynamic.onnx     x: float[N,882] (first dimension not fixed) -> x + 1
int64_input.onnx x: int64[1,882] -> float(x) + 1, float[1,882]
bench_mlp.onnx   x: float[1,882] -> relu(x W1) W2, float[1,882], hidden 2048
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
COUNT = 882


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    # An IR version every supported runtime reads.
    model.ir_version = 7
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


def bench_mlp(hidden=2048):
    rng = np.random.default_rng(7)
    w1 = rng.standard_normal((COUNT, hidden)).astype(np.float32) / np.sqrt(COUNT)
    w2 = rng.standard_normal((hidden, COUNT)).astype(np.float32) / np.sqrt(hidden)
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, COUNT])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, COUNT])
    nodes = [helper.make_node("MatMul", ["x", "w1"], ["h"]),
             helper.make_node("Relu", ["h"], ["r"]),
             helper.make_node("MatMul", ["r", "w2"], ["y"])]
    return helper.make_graph(nodes, "bench_mlp", [x], [y], [const("w1", w1), const("w2", w2)])


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, build in [("mul_add", mul_add), ("dynamic", dynamic), ("int64_input", int64_input),
                        ("bench_mlp", bench_mlp)]:
        save(build(), os.path.join(out, name + ".onnx"))


if __name__ == "__main__":
    main()
