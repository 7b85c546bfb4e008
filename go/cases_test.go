package quillon

import (
	"encoding/binary"
	"encoding/json"
	"fmt"
	"math"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"testing"
)

// The shared table of cases, tests/cases/cases.json (its README says what each step
// asks and what it must answer), run through this package as a user calls it.

type table struct {
	TimeTolerance int64       `json:"time_tolerance"`
	Cases         []tableCase `json:"cases"`
}

type tableCase struct {
	Name  string `json:"name"`
	Steps []step `json:"steps"`
}

type step struct {
	Load      *string          `json:"load,omitempty"`
	Unload    bool             `json:"unload,omitempty"`
	File      *string          `json:"file,omitempty"`
	Samples   *samplesStep     `json:"samples,omitempty"`
	Language  *string          `json:"language,omitempty"`
	Translate bool             `json:"translate,omitempty"`
	Result    *expectedResult  `json:"result,omitempty"`
	Error     *string          `json:"error,omitempty"`
	Library   *json.RawMessage `json:"library,omitempty"` // what the C interface answers instead: not ours
}

type samplesStep struct {
	F32    *string           `json:"f32,omitempty"`
	Values []json.RawMessage `json:"values,omitempty"`
	Repeat *int              `json:"repeat,omitempty"`
	Then   []json.RawMessage `json:"then,omitempty"`
}

// Only the members a result lists are compared.
type expectedResult struct {
	Language *string `json:"language"`
	Text     *string `json:"text_full"`
	Segments *[]struct {
		T0   int64  `json:"t0_ms"`
		T1   int64  `json:"t1_ms"`
		Text string `json:"text"`
	} `json:"segments"`
}

type tablePlaces struct{ top, cases string }

func (p tablePlaces) text(s string) string {
	return strings.NewReplacer("{top}", p.top, "{cases}", p.cases).Replace(s)
}

// path is a table path as bytes: its places filled in, then each %XX the byte 0xXX.
func (p tablePlaces) path(t *testing.T, s string) string {
	in, out := p.text(s), []byte{}
	for i := 0; i < len(in); i++ {
		if in[i] == '%' && i+2 < len(in) {
			b, err := strconv.ParseUint(in[i+1:i+3], 16, 8)
			if err != nil {
				t.Fatalf("bad escape in table path %q", s)
			}
			out = append(out, byte(b))
			i += 2
			continue
		}
		out = append(out, in[i])
	}
	return string(out)
}

func repositoryTop(t *testing.T) string {
	top, err := filepath.Abs("..")
	if err != nil {
		t.Fatal(err)
	}
	return top
}

func TestSharedTable(t *testing.T) {
	casesDir := os.Getenv("QUILLON_CASES_DIR")
	if casesDir == "" {
		t.Skip("QUILLON_CASES_DIR is not set (ctest's Cases.Fixtures makes it)")
	}
	places := tablePlaces{top: repositoryTop(t), cases: casesDir}
	raw, err := os.ReadFile(filepath.Join(places.top, "tests", "cases", "cases.json"))
	if err != nil {
		t.Fatal(err)
	}
	var tbl table
	if err := json.Unmarshal(raw, &tbl); err != nil {
		t.Fatal(err)
	}
	// a name is looked up in the table's empty cache, and never downloaded
	t.Setenv("QUILLON_MODELS_DIR", filepath.Join(casesDir, "models-cache"))
	receivedBefore, freedBefore := documentsReceived.Load(), documentsFreed.Load()
	var model *Model
	for _, c := range tbl.Cases {
		t.Run(c.Name, func(t *testing.T) {
			if model != nil {
				model.Close()
			}
			for i, s := range c.Steps {
				if m := runStep(t, places, tbl.TimeTolerance, model, s, i); m != nil {
					model = m
				}
			}
		})
	}
	if model != nil {
		model.Close()
	}
	received, freed := documentsReceived.Load()-receivedBefore, documentsFreed.Load()-freedBefore
	if received == 0 || received != freed {
		t.Errorf("documents received %d, quillon_free_string calls %d", received, freed)
	}
	t.Logf("documents received %d, quillon_free_string calls %d", received, freed)
}

// runStep makes one step's call and checks its answer; a load gives its new Model.
func runStep(t *testing.T, p tablePlaces, tolerance int64, model *Model, s step, index int) *Model {
	t.Helper()
	var opened *Model
	var got *Transcription
	var err error
	switch {
	case s.Load != nil:
		opened, err = Open(p.path(t, *s.Load), NoDownload())
	case s.Unload:
		err = model.Close()
	case s.File != nil:
		got, err = model.TranscribeFile(p.path(t, *s.File), stepOptions(s)...)
	case s.Samples != nil:
		got, err = model.Transcribe(tableSamples(t, p, s.Samples), stepOptions(s)...)
	default:
		t.Fatalf("step %d: no call in it", index)
	}
	where := fmt.Sprintf("step %d %s", index, describe(s))
	switch {
	case s.Error != nil:
		if want := p.text(*s.Error); err == nil || err.Error() != want {
			t.Errorf("%s:\n  want error %q\n  got %v (error %v)", where, want, jsonOf(got), err)
		}
	case err != nil:
		t.Errorf("%s:\n  want success\n  got error %q", where, err)
	case s.Result != nil:
		if why := differs(s.Result, got, tolerance); why != "" {
			t.Errorf("%s:\n  %s\n  want %s\n  got  %s", where, why, jsonOf(s.Result), jsonOf(got))
		}
	}
	return opened
}

func stepOptions(s step) []Option {
	var options []Option
	if s.Language != nil {
		options = append(options, Language(*s.Language))
	}
	if s.Translate {
		options = append(options, Translate())
	}
	return options
}

func tableSamples(t *testing.T, p tablePlaces, s *samplesStep) []float32 {
	if s.F32 != nil {
		raw, err := os.ReadFile(p.path(t, *s.F32))
		if err != nil {
			t.Fatal(err)
		}
		samples := make([]float32, len(raw)/4)
		for i := range samples {
			samples[i] = math.Float32frombits(binary.NativeEndian.Uint32(raw[4*i:]))
		}
		return samples
	}
	repeat := 1
	if s.Repeat != nil {
		repeat = *s.Repeat
	}
	samples := []float32{}
	for range repeat {
		samples = append(samples, tableValues(t, s.Values)...)
	}
	return append(samples, tableValues(t, s.Then)...)
}

func tableValues(t *testing.T, values []json.RawMessage) []float32 {
	named := map[string]float64{"nan": math.NaN(), "inf": math.Inf(1), "-inf": math.Inf(-1)}
	out := make([]float32, len(values))
	for i, v := range values {
		var number float64
		var name string
		if json.Unmarshal(v, &number) != nil {
			if json.Unmarshal(v, &name) != nil {
				t.Fatalf("not a sample: %s", v)
			}
			known := false
			if number, known = named[name]; !known {
				t.Fatalf("not a sample: %s", v)
			}
		}
		out[i] = float32(number)
	}
	return out
}

// differs is why got is not the result the table expects, or "".
func differs(want *expectedResult, got *Transcription, tolerance int64) string {
	if want.Language != nil && got.Language != *want.Language {
		return "language differs"
	}
	if want.Text != nil && got.Text != *want.Text {
		return "text_full differs"
	}
	if want.Segments == nil {
		return ""
	}
	if len(got.Segments) != len(*want.Segments) {
		return "segment count differs"
	}
	for i, w := range *want.Segments {
		g := got.Segments[i]
		switch {
		case g.Text != w.Text:
			return fmt.Sprintf("segment %d text differs", i)
		case abs(g.T0-w.T0) > tolerance || abs(g.T1-w.T1) > tolerance:
			return fmt.Sprintf("segment %d times differ by more than %d", i, tolerance)
		case g.Start != float64(g.T0)/100 || g.End != float64(g.T1)/100:
			return fmt.Sprintf("segment %d seconds are not t0_ms / 100 and t1_ms / 100", i)
		}
	}
	return ""
}

func abs(x int64) int64 {
	if x < 0 {
		return -x
	}
	return x
}

func describe(s step) string {
	s.Result, s.Error, s.Library = nil, nil, nil
	return jsonOf(s)
}

func jsonOf(v any) string {
	raw, err := json.Marshal(v)
	if err != nil {
		return fmt.Sprint(v)
	}
	return string(raw)
}
