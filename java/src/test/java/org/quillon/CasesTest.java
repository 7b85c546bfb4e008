package org.quillon;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.fasterxml.jackson.databind.JsonNode;
import com.fasterxml.jackson.databind.ObjectMapper;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Assumptions;
import org.junit.jupiter.api.DynamicTest;
import org.junit.jupiter.api.TestFactory;

/**
 * The table of cases that every host runs (tests/cases/cases.json), each case a test of its
 * own, and after them the count of documents received against quillon_free_string calls.
 */
class CasesTest {
    static final Path TOP = Path.of(System.getProperty("quillon.top", "..")).toAbsolutePath().normalize();
    private static final ObjectMapper JSON = new ObjectMapper();

    private final String cases = System.getenv("QUILLON_CASES_DIR");
    private final List<Model> loaded = new ArrayList<>();
    private int tolerance;

    @TestFactory
    Stream<DynamicTest> theTable() throws IOException {
        Assumptions.assumeTrue(cases != null && !cases.isEmpty(), "QUILLON_CASES_DIR is not set: the table is skipped");
        JsonNode table = JSON.readTree(TOP.resolve("tests/cases/cases.json").toFile());
        tolerance = table.get("time_tolerance").asInt();
        List<DynamicTest> tests = new ArrayList<>();
        for (JsonNode c : table.get("cases")) {
            tests.add(DynamicTest.dynamicTest(c.get("name").asText(), () -> runCase(c)));
        }
        tests.add(DynamicTest.dynamicTest("every document freed once", () -> {
            closeAll();
            assertTrue(Binding.documentsReceived() > 0, "no document was received");
            assertEquals(Binding.documentsReceived(), Binding.documentsFreed(),
                "documents received against quillon_free_string calls");
        }));
        return tests.stream();
    }

    private void runCase(JsonNode c) throws IOException {
        closeAll(); // every case starts from no model loaded
        int index = 0;
        for (JsonNode step : c.get("steps")) {
            String where = "step " + index++ + " " + step;
            Object answer;
            try {
                answer = call(step);
            } catch (QuillonException e) {
                answer = e;
            }
            check(where, step, answer);
        }
    }

    private Object call(JsonNode step) throws IOException {
        if (step.has("load")) {
            String given = step.get("load").asText();
            Model model = given.contains("%") ? Model.load(path(given)) : Model.load(text(given), false);
            loaded.add(model);
            return null;
        }
        if (step.has("unload")) {
            closeAll();
            return null;
        }
        Model model = loaded.isEmpty() ? null : loaded.get(loaded.size() - 1);
        if (model == null) {
            fail("the table transcribes before it loads a model");
        }
        Options options = Options.DEFAULT
            .withLanguage(step.has("language") ? step.get("language").asText() : null)
            .withTranslate(step.path("translate").asBoolean(false));
        if (step.has("file")) {
            String given = step.get("file").asText();
            return given.contains("%") ? model.transcribeFile(path(given), options)
                : model.transcribeFile(text(given), options);
        }
        return model.transcribe(samples(step.get("samples")), options);
    }

    private void check(String where, JsonNode step, Object answer) {
        if (step.has("error")) {
            String expected = text(step.get("error").asText());
            if (!(answer instanceof QuillonException e)) {
                fail(where + ": expected the error " + expected + ", got " + answer);
                return;
            }
            assertEquals(expected, e.getMessage(), where);
            return;
        }
        if (answer instanceof QuillonException e) {
            fail(where + ": expected success, got the error " + e.getMessage());
        }
        if (step.has("result")) {
            checkResult(where, step.get("result"), (Transcription) answer);
        }
    }

    private void checkResult(String where, JsonNode expected, Transcription got) {
        if (expected.has("language")) {
            assertEquals(expected.get("language").asText(), got.language(), where + ": language");
        }
        if (expected.has("text_full")) {
            assertEquals(expected.get("text_full").asText(), got.textFull(), where + ": text_full");
        }
        if (expected.has("segments")) {
            JsonNode segments = expected.get("segments");
            assertEquals(segments.size(), got.segments().size(), where + ": segments in " + got);
            for (int i = 0; i < segments.size(); i++) {
                JsonNode want = segments.get(i);
                Segment seg = got.segments().get(i);
                String at = where + ": segment " + i + " " + seg;
                assertEquals(want.get("text").asText(), seg.text(), at);
                assertTrue(Math.abs(want.get("t0_ms").asLong() - seg.t0Ms()) <= tolerance, at + ": t0_ms");
                assertTrue(Math.abs(want.get("t1_ms").asLong() - seg.t1Ms()) <= tolerance, at + ": t1_ms");
                assertEquals(seg.t0Ms() / 100.0, seg.start(), at + ": start");
                assertEquals(seg.t1Ms() / 100.0, seg.end(), at + ": end");
            }
        }
    }

    private void closeAll() {
        loaded.forEach(Model::close);
        loaded.clear();
    }

    // {top} and {cases} stand for the two folders
    private String text(String given) {
        return given.replace("{top}", TOP.toString()).replace("{cases}", cases);
    }

    // a path's bytes, percent-encoded in the table: %E9 is the byte 0xE9
    private byte[] path(String given) {
        byte[] raw = text(given).getBytes(StandardCharsets.UTF_8);
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        for (int i = 0; i < raw.length; i++) {
            if (raw[i] == '%' && i + 2 < raw.length) {
                out.write(Integer.parseInt(new String(raw, i + 1, 2, StandardCharsets.US_ASCII), 16));
                i += 2;
            } else {
                out.write(raw[i]);
            }
        }
        return out.toByteArray();
    }

    private float[] samples(JsonNode given) throws IOException {
        if (given.has("f32")) {
            ByteBuffer bytes = ByteBuffer.wrap(Files.readAllBytes(Path.of(text(given.get("f32").asText()))))
                .order(ByteOrder.nativeOrder());
            float[] out = new float[bytes.remaining() / 4];
            bytes.asFloatBuffer().get(out);
            return out;
        }
        List<Float> values = new ArrayList<>();
        int repeat = given.path("repeat").asInt(1);
        for (int r = 0; r < repeat; r++) {
            given.get("values").forEach(v -> values.add(number(v)));
        }
        given.path("then").forEach(v -> values.add(number(v)));
        float[] out = new float[values.size()];
        for (int i = 0; i < out.length; i++) {
            out[i] = values.get(i);
        }
        return out;
    }

    private static float number(JsonNode v) {
        if (v.isNumber()) {
            return v.floatValue();
        }
        return switch (v.asText()) {
            case "nan" -> Float.NaN;
            case "inf" -> Float.POSITIVE_INFINITY;
            case "-inf" -> Float.NEGATIVE_INFINITY;
            default -> throw new IllegalArgumentException("not a sample: " + v);
        };
    }
}
