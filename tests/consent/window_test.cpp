#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comum/wide.hpp"
#include "consent/window.hpp"
#include "support/captured_output.hpp"
#include "support/standin_controls.hpp"

namespace chancela::consent {
namespace {

using namespace std::chrono_literals;

// What the dialog showed, as UTF-8.
struct Seen {
    std::string title, instruction, content, footer;
    std::vector<std::string> buttons;
    std::string default_button;
};

Seen seen(const TASKDIALOGCONFIG& config) {
    Seen shown{wide::to_utf8(config.pszWindowTitle),
               wide::to_utf8(config.pszMainInstruction),
               wide::to_utf8(config.pszContent),
               wide::to_utf8(config.pszFooter),
               {},
               {}};
    for (UINT i = 0; i < config.cButtons; ++i) {
        shown.buttons.push_back(wide::to_utf8(config.pButtons[i].pszButtonText));
        if (config.pButtons[i].nButtonID == config.nDefaultButton) {
            shown.default_button = shown.buttons.back();
        }
    }
    return shown;
}

class WindowTest : public ::testing::Test {
protected:
    void TearDown() override { standin::reset(); }

    // The user presses the button labelled `label` (empty: never answers).
    void user_presses(const std::string& label) {
        standin::answer_dialogs([this, label](const TASKDIALOGCONFIG& config) {
            shown_ = seen(config);
            standin::DialogAnswer answer{true, std::nullopt};
            for (UINT i = 0; i < config.cButtons; ++i) {
                if (wide::to_utf8(config.pButtons[i].pszButtonText) == label) {
                    answer.button = config.pButtons[i].nButtonID;
                }
            }
            return answer;
        });
    }

    Seen shown_;
};

const Question pdf_question{"https://assinador.exemplo.gov.br:443", true, Operation::sign_pdf,
                            CertificateFacts{"0A1B", "TITULAR EXEMPLO", "123.456.789-09"},
                            PdfFacts{1534210, "3f2a9c1d5b7e8f0112233445566778899aabbccddeeff00"}};

TEST_F(WindowTest, NamesTheSiteTheOperationTheCertificateAndTheDocument) {
    user_presses("Recusar");
    EXPECT_EQ(ask_in_window(pdf_question, 60s), Answer::refused);
    EXPECT_EQ(shown_.title, "chancela");
    EXPECT_EQ(shown_.instruction, "O site https://assinador.exemplo.gov.br:443 quer assinar um "
                                  "documento PDF com o seu certificado.");
    EXPECT_EQ(shown_.content,
              "Certificado: TITULAR EXEMPLO (CPF 123.456.789-09)\n"
              "Documento: 1.534.210 bytes, SHA-256 3f2a9c1d5b7e8f01…\n"
              "Permita somente se você reconhece este site e pediu esta operação agora.");
    EXPECT_EQ(shown_.footer, "Sem resposta em 60 segundos, o pedido é recusado.");
    EXPECT_EQ(shown_.buttons,
              (std::vector<std::string>{"Permitir uma vez", "Sempre permitir para este site",
                                        "Recusar"}));
    EXPECT_EQ(shown_.default_button, "Recusar");
}

TEST_F(WindowTest, SaysWhatEachOperationAndCertificateIs) {
    struct Case {
        Operation operation;
        std::optional<CertificateFacts> certificate;
        std::string instruction_end;
        std::string first_line;
    };
    const Case cases[] = {
        {Operation::list_certificates, std::nullopt,
         "ver a lista dos seus certificados digitais (nomes, CPF ou CNPJ, validade).",
         "Permita somente"},
        {Operation::sign_challenge, CertificateFacts{"9F11", "EMPRESA", "12.345.678/0001-95"},
         "assinar um desafio com o seu certificado.",
         "Certificado: EMPRESA (CNPJ 12.345.678/0001-95)"},
        {Operation::sign_data, CertificateFacts{"77", "", ""},
         "assinar dados com o seu certificado.",
         "Certificado: serial 77 (não encontrado neste computador)"},
    };
    user_presses("Permitir uma vez");
    for (const Case& c : cases) {
        const Question question{"http://localhost:3000", true, c.operation, c.certificate, {}};
        EXPECT_EQ(ask_in_window(question, 60s), Answer::once);
        EXPECT_TRUE(shown_.instruction.ends_with(c.instruction_end)) << shown_.instruction;
        EXPECT_TRUE(shown_.content.starts_with(c.first_line)) << shown_.content;
    }
}

TEST_F(WindowTest, EachButtonGivesItsAnswer) {
    const std::pair<std::string, Answer> cases[] = {
        {"Permitir uma vez", Answer::once},
        {"Sempre permitir para este site", Answer::always},
        {"Recusar", Answer::refused},
    };
    for (const auto& [label, answer] : cases) {
        user_presses(label);
        EXPECT_EQ(ask_in_window(pdf_question, 60s), answer) << label;
    }
}

TEST_F(WindowTest, AnOpaqueOriginHasNoAlwaysButton) {
    user_presses("Recusar");
    Question question = pdf_question;
    question.origin = "null";
    question.rememberable = false;
    (void)ask_in_window(question, 60s);
    EXPECT_EQ(shown_.buttons, (std::vector<std::string>{"Permitir uma vez", "Recusar"}));
}

TEST_F(WindowTest, ClosesItselfAfterTheTimeoutAndRefuses) {
    user_presses("");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ask_in_window(pdf_question, 300ms), Answer::timed_out);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(shown_.footer, "Sem resposta em 1 segundos, o pedido é recusado.");
}

TEST_F(WindowTest, IsBroughtAboveOtherWindows) {
    user_presses("Recusar");
    standin::start_trace();
    (void)ask_in_window(pdf_question, 60s);
    const auto calls = standin::take_trace();
    EXPECT_EQ(calls, (std::vector<std::string>{"TaskDialogIndirect", "SetWindowPos",
                                               "SetForegroundWindow"}));
}

TEST_F(WindowTest, WithoutADesktopTheStandInSaysSoAndAllowsOnce) {
    standin::reset();
    Answer answer = Answer::refused;
    const std::string err = test::stderr_of([&] { answer = ask_in_window(pdf_question, 60s); });
    EXPECT_EQ(answer, Answer::once);
    EXPECT_EQ(err, "Esta plataforma não tem janela: \"O site https://assinador.exemplo.gov.br:443 "
                   "quer assinar um documento PDF com o seu certificado.\" respondida com "
                   "\"Permitir uma vez\".\n");
}

} // namespace
} // namespace chancela::consent
